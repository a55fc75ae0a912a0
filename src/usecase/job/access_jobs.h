// Jobs of target type "network_access" ("network.access.apply") and the access re-apply that
// node jobs call for. This build does not carry them out yet: the job fails with a message that
// says so, and neither the start-of-pass check nor the re-apply queues anything. Here is where
// the work plugs in: at the start of every pass, queue an apply when an enabled policy has not
// been applied since its last change or the host's boot; carry the apply out (collect the live
// subnets, send apply-network-access, stamp the policy); and after node jobs that change
// tunnels queue a re-apply inside the transaction that records the node job's success.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::job {

class AccessJobs {
 public:
  AccessJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::AccessHost> host,
             std::shared_ptr<const base::Clock> clock);

  // Runs before every pass; queues in a transaction of its own when it queues at all.
  base::Status ensureStartupNetworkAccessApply(const base::ContextPtr& ctx);
  base::Status executeNetworkJob(const base::ContextPtr& ctx, const domain::Job& job);
  // Inside the transaction that records a node job's success.
  base::Status enqueueNetworkAccessApplyIfNeeded(const base::ContextPtr& ctx, repository::Tx& tx,
                                                 const domain::Job& nodeJob);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::AccessHost> host_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::job
