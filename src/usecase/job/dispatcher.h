// The job dispatcher: the only consumer of the job queue. Every interval (2 s in the controller)
// it takes the pending jobs oldest first and runs them one at a time against the agent:
// "pending" → "running" (version +1) → "succeeded" or "failed" (version +1, error_code and
// error_message on failure). A job runs once and is never retried. Node jobs also write the
// node's runtime state, and a successful delete removes the node's records.
//
// Jobs of target type "nat_ruleset" and "network_access" are taken like node jobs, but this
// build does not carry them out yet: each ends "failed" with "job type <type> is not supported
// by this build yet" instead of pretending success, and neither the start-of-pass access check
// nor the access re-apply after node jobs queues anything. The private seam functions below
// (ensureStartupNetworkAccessApply, executeNATJob, executeNetworkJob, markNATApplySuccess,
// enqueueNetworkAccessApplyIfNeeded) are where that work plugs in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "agent/client/client.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/job_repository.h"
#include "storage/repository/nat_rule_repository.h"
#include "storage/repository/network_access_policy_repository.h"
#include "storage/repository/node_repositories.h"

namespace usecase::job {

class Dispatcher {
 public:
  // The job, node, service, route and runtime-state repositories are required. The monitor
  // policy repository is optional (cleanup after a delete skips it when absent); the NAT rule and
  // policy repositories are held for the NAT and network-access jobs and may be null. Without an
  // agent client Run() returns at once and dispatches nothing. `clock` dates the records; the
  // pass rhythm runs on the steady clock.
  Dispatcher(std::shared_ptr<repository::JobRepository> jobs,
             std::shared_ptr<repository::NodeRepository> nodes,
             std::shared_ptr<repository::NodeServiceRepository> services,
             std::shared_ptr<repository::NodeRouteRepository> routes,
             std::shared_ptr<repository::MonitorPolicyRepository> monitorPolicies,
             std::shared_ptr<repository::NATRuleRepository> natRules,
             std::shared_ptr<repository::NetworkAccessPolicyRepository> accessPolicies,
             std::shared_ptr<repository::NodeRuntimeStateRepository> runtimeStates,
             std::shared_ptr<agentclient::Client> agent, std::chrono::milliseconds interval,
             std::shared_ptr<const base::Clock> clock, std::shared_ptr<const base::Logger> logger);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs one pass at once, then one per tick, until `ctx` ends; returns Ok then. A pass that
  // fails (a store error while recording a job, or an error of a success follow-up) ends Run
  // with that error while `ctx` is live; once `ctx` has ended such an error is dropped. A pass
  // that outlasts the interval is followed by one at once; later passes keep the rhythm. Call
  // Run from one thread only.
  base::Status Run(const base::ContextPtr& ctx);

  // Asks for a pass as soon as possible, so a command that queued a job need not wait for the
  // tick. Never starts a second pass beside a running one: a Wake during a pass makes the next
  // pass start right after it. Does not move the tick rhythm. Safe from any thread, also when
  // Run is not running (the next Run then starts with a pass anyway).
  void Wake();

  // One pass: lists the jobs, keeps those exactly "pending" of target type "node", "nat_ruleset"
  // or "network_access" (others stay pending for good), runs them oldest created_at first, one
  // after the other. The first error (not a job's failure: those are recorded on the job) ends
  // the pass and is returned.
  base::Status DispatchPending(const base::ContextPtr& ctx);

 private:
  // Shared with the context's cancel callback, which may outlive a Run call.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    bool stop = false;
  };

  base::Status pass(const base::ContextPtr& ctx);
  base::Status dispatchOne(const base::ContextPtr& ctx, domain::Job job);
  base::Result<protocol::NodeStatusResult> executeJob(const base::ContextPtr& ctx,
                                                      const domain::Job& job);

  // Node jobs.
  base::Result<protocol::NodeStatusResult> executeNodeJob(const base::ContextPtr& ctx,
                                                          const domain::Job& job);
  base::Status markRuntimeSuccess(const base::ContextPtr& ctx, const std::string& nodeID,
                                  const std::string& jobType,
                                  const protocol::NodeStatusResult& result);
  base::Status markRuntimeFailure(const base::ContextPtr& ctx, const std::string& nodeID,
                                  const base::Error& cause);
  base::Status cleanupDeletedNode(const base::ContextPtr& ctx, const std::string& nodeID);
  base::Result<domain::NodeRuntimeState> loadRuntime(const base::ContextPtr& ctx,
                                                     const std::string& nodeID);

  // The seam for NAT and network-access jobs (not built yet; see the header comment).
  base::Status ensureStartupNetworkAccessApply(const base::ContextPtr& ctx);
  base::Status executeNATJob(const base::ContextPtr& ctx, const domain::Job& job);
  base::Status executeNetworkJob(const base::ContextPtr& ctx, const domain::Job& job);
  base::Status markNATApplySuccess(const base::ContextPtr& ctx, const std::string& jobType);
  base::Status enqueueNetworkAccessApplyIfNeeded(const base::ContextPtr& ctx,
                                                 const domain::Job& nodeJob);

  std::shared_ptr<repository::JobRepository> jobs_;
  std::shared_ptr<repository::NodeRepository> nodes_;
  std::shared_ptr<repository::NodeServiceRepository> services_;
  std::shared_ptr<repository::NodeRouteRepository> routes_;
  std::shared_ptr<repository::MonitorPolicyRepository> monitorPolicies_;
  std::shared_ptr<repository::NATRuleRepository> natRules_;
  std::shared_ptr<repository::NetworkAccessPolicyRepository> accessPolicies_;
  std::shared_ptr<repository::NodeRuntimeStateRepository> runtimeStates_;
  std::shared_ptr<agentclient::Client> agent_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::Logger> logger_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
};

}  // namespace usecase::job
