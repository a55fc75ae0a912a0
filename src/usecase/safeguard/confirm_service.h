// The operator's side of a change applied with confirmation: what waits and until when, the
// host's last revert, and the confirmation itself. Unlike the other commands the confirmation
// goes to the host at once and not through a job: it must land before the revert time, and the
// operator must learn whether it did. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/pending_change.h"
#include "storage/repository/store.h"
#include "usecase/port/change_host.h"
#include "usecase/port/change_notices.h"

namespace usecase::safeguard {

class ConfirmService {
 public:
  // Without a host nothing can be confirmed. `notices` (may be null) wakes the dispatcher after
  // a confirmation (the jobs it held back may run) and after a refusal that found the change
  // reverted (its revert is recorded at once).
  ConfirmService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::ChangeHost> host,
                 std::shared_ptr<const base::Clock> clock,
                 std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // From the store alone. Store errors are returned.
  base::Result<domain::PendingChangeView> Pending(const base::ContextPtr& ctx);

  // Confirms the waiting change (when `job_id` is not empty, only if it is that change's job).
  // On success the change is gone from the store and an audit entry "system.confirm" records
  // it. Errors: ErrNothingToConfirm (nothing waits, another change waits, the change has not
  // reached the host yet, or the host reverted it), "agent is not configured", the host's or the
  // store's error.
  base::Result<domain::ConfirmedChange> Confirm(const base::ContextPtr& ctx,
                                                const std::string& job_id);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::ChangeHost> host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

}  // namespace usecase::safeguard
