// Jobs of target type "nat_ruleset". "nat.apply" sends the desired NAT table (built from the
// host's live rules and the stored patches, usecase/nat/desired_state.h) to the agent's
// apply-nat, which backs the table up, dry-runs, loads and restores on failure; "nat.rollback"
// asks the agent to load a backup ("global" and "latest" mean its newest). After either
// succeeds, the dispatcher marks the stored rules inside the transaction that records the
// success. Marking follows these two job types only: no other job (the network-access apply in
// particular) ever marks a NAT rule, since only these change the host's NAT table. An apply
// queued with confirmation asks the host to revert it unless confirmed in time; the host's
// revert marks the rules as a rollback does (revert_watch.h).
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

  // The host's answer (empty for a rollback's, which is not kept). Errors: "unsupported nat job
  // type: <type>", "agent is not configured", the store's or the agent's error (the job's
  // failure). The host is called with no transaction open.
  base::Result<domain::NATApplyOutcome> executeNATJob(const base::ContextPtr& ctx,
                                                      const domain::Job& job);
  // Inside the transaction that records the job's success: every stored rule, archived ones
  // included, reads "applied" after "nat.apply" and "drift" after "nat.rollback" (updated_at
  // now, version + 1). Any other job type changes nothing.
  base::Status markNATApplySuccess(const base::ContextPtr& ctx, repository::Tx& tx,
                                   const std::string& job_type);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NATHost> host_;
  std::shared_ptr<const base::Clock> clock_;
};

// Sets every stored rule, archived ones included, to `status` (updated_at `now`, version + 1).
base::Status markStoredNATRules(const base::ContextPtr& ctx, repository::Tx& tx,
                                std::string_view status, const base::Time& now);

}  // namespace usecase::job
