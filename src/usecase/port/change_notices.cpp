/*
 * Turns one stored change into at most two calls, the snapshot's before the job's.
 */
#include "usecase/port/change_notices.h"

namespace usecase::port {

void NotifyChange(ChangeNotices* notices, std::string_view snapshot_reason, bool job_queued) {
  if (notices == nullptr) return;
  if (!snapshot_reason.empty()) notices->SnapshotDue(std::string(snapshot_reason));
  if (job_queued) notices->JobQueued();
}

}  // namespace usecase::port
