// The two NAT actions that touch the host: apply (send the desired table) and rollback (restore a
// backup). Each queues one "pending" job for the dispatcher and writes an "accepted" audit entry
// whose object id is the caller's reason, both in one store transaction and with one instant in
// their ids. An apply may ask the host to revert it unless confirmed in time; while such a change
// is recorded no action is queued (safeguard/pending_changes.h). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"

namespace usecase::nat {

class ActionService {
 public:
  // `notices` (may be null) hears of every job queued.
  ActionService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
                std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // "nat.apply" on "global"; with `confirm_within_sec` (30 to 600) the host reverts the table
  // unless the change is confirmed in time. Errors (each action's too): ErrChangeWaiting while a
  // change is recorded, the window's bounds, the store's.
  base::Result<domain::Job> Apply(const base::ContextPtr& ctx, const std::string& reason,
                                  std::optional<std::int64_t> confirm_within_sec = std::nullopt);
  // "nat.rollback" on "latest": the newest backup.
  base::Result<domain::Job> RollbackLast(const base::ContextPtr& ctx, const std::string& reason);
  // "nat.rollback" on the trimmed backup path, "latest" when that is empty.
  base::Result<domain::Job> Rollback(const base::ContextPtr& ctx, const std::string& reason,
                                     const std::string& backup_path);

 private:
  base::Result<domain::Job> enqueue(const base::ContextPtr& ctx, std::string_view job_type,
                                    std::string target, const std::string& reason,
                                    std::optional<std::int64_t> confirm_within_sec);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

}  // namespace usecase::nat
