// Restore: puts the configuration of a document (document.h) in place of the store's. An
// uploaded document is read strictly and checked first: its hash, its signature when this
// controller has a signing key, and every record (restore_plan.h). A dry run answers the plan and
// writes nothing; otherwise the plan is worked out again and carried out in one store
// transaction, which also writes the jobs it needs and one "system.restore" audit entry whose
// object id is the document's hash. A document that fails any check is refused whole with the
// list of its problems, and nothing is written; so is a plan whose checks fail against what the
// store holds at the moment of writing. Forwards that would catch traffic anew go through the
// forward guard as a create or an update of one does, outside any store transaction, since it
// may ask the host. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"
#include "usecase/recovery/restore_plan.h"
#include "usecase/safeguard/forward_guard.h"

namespace usecase::recovery {

// The audit action of a restore (its snapshot reason is port::snapshot_reason::kRestore).
inline constexpr std::string_view kAuditSystemRestore = "system.restore";

struct RestoreInput {
  std::string document;   // the document's JSON text
  std::string hash;       // as the export gave it
  std::string signature;  // as the export gave it; empty when it gave none
  RestoreMode mode = RestoreMode::kMerge;
  bool dry_run = false;
  // Restores forwards that would cut the operator off the host anyway (safeguard/forward_guard.h).
  bool force = false;
  // Set for a document this controller kept itself (its history): its hash is known to be
  // right and no signature is asked for. Named in the audit entry's reason.
  std::string history_id;
};

struct QueuedJob {
  std::string job_id;
  std::string job_type;
  std::string target_id;
  static const base::json::Fields<QueuedJob>& JsonFields();
};

struct RestoreOutcome {
  bool dry_run = false;
  std::string mode;
  std::string hash;
  // Whether a signature was checked; false when this controller has no signing key or the
  // document came from its own history.
  bool signature_checked = false;
  RestorePlan plan;
  std::vector<QueuedJob> jobs;  // what was queued; empty for a dry run
  std::string audit_id;         // empty when nothing was written
  // Why the document is refused; when there are any, nothing else holds and nothing was written.
  std::vector<std::string> problems;

  static const base::json::Fields<RestoreOutcome>& JsonFields();
};

class RestoreService {
 public:
  // `signing_key` (trimmed; empty: none) must have signed what is uploaded. `notices` (may be
  // null) hears of a restore that wrote something; `guard` (may be null) checks the forwards.
  RestoreService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
                 std::string signing_key, std::shared_ptr<port::ChangeNotices> notices = nullptr,
                 std::shared_ptr<safeguard::ForwardGuard> guard = nullptr);

  // The outcome, its problems set when the document is refused; errors are the store's.
  base::Result<RestoreOutcome> Restore(const base::ContextPtr& ctx, const RestoreInput& in);

 private:
  std::vector<std::string> checkSeal(const RestoreInput& in, const ConfigDocument& doc,
                                     bool& signature_checked) const;

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  const std::string signing_key_;
  std::shared_ptr<port::ChangeNotices> notices_;
  std::shared_ptr<safeguard::ForwardGuard> guard_;
};

}  // namespace usecase::recovery
