// Jobs of target type "nat_ruleset" ("nat.apply", "nat.rollback"). This build does not carry
// them out yet: each fails with a message that says so, instead of pretending success. Here is
// where the work plugs in: render the desired table, send apply-nat or rollback-nat through the
// NAT host, and mark the stored rules inside the transaction that records the job's success.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::job {

class NATJobs {
 public:
  NATJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NATHost> host,
          std::shared_ptr<const base::Clock> clock);

  base::Status executeNATJob(const base::ContextPtr& ctx, const domain::Job& job);
  // Inside the transaction that records the job's success.
  base::Status markNATApplySuccess(const base::ContextPtr& ctx, repository::Tx& tx,
                                   const std::string& jobType);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NATHost> host_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::job
