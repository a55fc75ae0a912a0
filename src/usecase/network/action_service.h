// The operator's explicit apply of the network access policy: queues a "network.access.apply"
// job with an "accepted" audit entry carrying the operator's reason, in one store transaction.
// The dispatcher reads the policy again when it runs the job; the job's target only labels it.
// The apply may ask the host to revert it unless confirmed in time; while such a change is
// recorded no apply is queued (safeguard/pending_changes.h). An explicit apply also lets the
// dispatcher re-apply a policy that a revert held back. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "domain/network_access.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"

namespace usecase::network {

class ActionService {
 public:
  // `notices` (may be null) hears of every job queued.
  ActionService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
                std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // Gives the pending job. Errors: ErrChangeWaiting, the window's bounds, the store's.
  base::Result<domain::Job> Apply(const base::ContextPtr& ctx, const std::string& reason,
                                  std::optional<std::int64_t> confirm_within_sec = std::nullopt);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

// The label of an operator's apply: "disabled" without a stored policy, for a disabled one or one
// without an interface name; else the interface name, after "wifi_ap:" when the stored access
// mode is exactly "wifi_ap".
std::string applyTarget(const domain::NetworkAccessPolicy* stored);

// Inside a transaction: the operator's apply job (ids from `now`) with its audit entry, as Apply
// queues it.
base::Result<domain::Job> queueApply(const base::ContextPtr& ctx, repository::Tx& tx,
                                     const base::Time& now, const std::string& reason,
                                     std::optional<std::int64_t> confirm_within_sec);

}  // namespace usecase::network
