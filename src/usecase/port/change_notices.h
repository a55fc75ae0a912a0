// What a change that has been stored tells the rest of vpndeck once its transaction has
// committed: a snapshot of the desired configuration is due (the snapshot publisher sends it in
// the background), and a job waits for the dispatcher (which starts its pass at once instead of
// at its next tick). The use cases that change something call these themselves, so that a route
// handler only decodes, calls and encodes. Both return at once and never fail the change.
// Implemented by the wiring; tests record the calls.
#pragma once

#include <string>
#include <string_view>

namespace usecase::port {

class ChangeNotices {
 public:
  virtual ~ChangeNotices() = default;
  // `reason` is one of the snapshot reasons (backend.h).
  virtual void SnapshotDue(const std::string& reason) = 0;
  virtual void JobQueued() = 0;
};

// After a change: a snapshot with `snapshot_reason` unless it is empty, then the queued job
// when there is one. Nothing when `notices` is null (a service built without them).
void NotifyChange(ChangeNotices* notices, std::string_view snapshot_reason, bool job_queued);

}  // namespace usecase::port
