// The dispatcher's side of changes applied with confirmation. At the start of every pass, while
// the store records a change whose apply job has run, it asks the agent what became of it
// (get-pending-change) and brings the store in line:
// - the host holds the change: it waits until the host's revert time;
// - the host reverted it: a finished job ("nat.revert" or "network.access.revert"), an audit
//   entry and a system event record the revert, the NAT rules read "drift" as after a rollback,
//   and a reverted access policy is held back from the dispatcher's own re-applies;
// - the host confirmed it, or never held it (the apply failed before its load): the record goes.
// The record lives in the store and the agent keeps how the last change ended, so a vpndeck
// that was down when the revert fired learns of it on its first pass.
//
// Called from the dispatcher's one thread. Store errors are returned (they end the pass); a host
// that does not answer is asked again on the next pass, until kGiveUpAfter past the change's
// revert time: then the record goes with a warning, so that a host that can no longer be asked
// (an agent without these commands, a host gone) does not keep every later apply refused.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/pending_change.h"
#include "storage/repository/store.h"
#include "usecase/port/change_host.h"

namespace usecase::job {

inline constexpr std::chrono::minutes kGiveUpAfter{10};

class RevertWatch {
 public:
  // Without a host a recorded change stays as it is.
  RevertWatch(std::shared_ptr<repository::Store> store, std::shared_ptr<port::ChangeHost> host,
              std::shared_ptr<const base::Clock> clock, std::shared_ptr<const base::Logger> logger);

  base::Status Check(const base::ContextPtr& ctx);

 private:
  base::Status recordRevert(const base::ContextPtr& ctx, const domain::PendingChange& change,
                            const port::HostChangeOutcome& outcome);
  base::Status drop(const base::ContextPtr& ctx, const domain::PendingChange& change);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::ChangeHost> host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::Logger> logger_;
  bool host_failing_ = false;  // a failed ask is logged once until one works again
};

}  // namespace usecase::job
