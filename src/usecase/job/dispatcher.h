// The job dispatcher: the only consumer of the job queue. Every interval (2 s in vpndeck)
// it takes the pending jobs oldest first and runs them one at a time against the agent, except
// that back-to-back node creates and updates (no rename) of different nodes, up to
// kNodeChangesAtOnce, go to the agent together, so that one systemd reload there serves them
// all; each still has its own lifecycle and outcome:
// "pending" → "running" (version +1) → "succeeded" or "failed" (version +1, error_code and
// error_message on failure). A job runs once and is never retried. Node jobs also write the
// node's runtime state, and a successful delete removes the node's records.
//
// Each job family lives in its own file: node jobs (node_jobs.h), NAT jobs (nat_jobs.h) and
// network-access jobs (access_jobs.h); the dispatcher keeps the queue, the timing and the
// job's lifecycle. Changes applied with confirmation are watched by revert_watch.h at the start
// of every pass; while one waits on the host, the NAT and access jobs stay pending (the host
// refuses every other packet-filter change meanwhile) and run once it is confirmed or
// reverted. Taking a job ("running") is one store transaction; the job's outcome, with
// everything the outcome writes (runtime state, a deleted node's removal, follow-up jobs), is
// another. The host is never called while a transaction is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/job/access_jobs.h"
#include "usecase/job/nat_jobs.h"
#include "usecase/job/node_jobs.h"
#include "usecase/job/revert_watch.h"
#include "usecase/port/change_host.h"
#include "usecase/port/host.h"
#include "usecase/port/job_outcomes.h"

namespace telemetry {
class Counter;
class Histogram;
template <class M>
class Family;
class Registry;
}  // namespace telemetry

namespace usecase::job {

class Dispatcher {
 public:
  // Without a node host Run() returns at once and dispatches nothing; the NAT and access hosts
  // may be null while their jobs are not built. `clock` dates the records; the pass rhythm runs
  // on the steady clock. `boot_time` tells the host's boot time to the access re-apply (null:
  // read from /proc/stat). `change_host` (may be null) is asked what became of a change
  // applied with confirmation. `outcomes`, when set, hears of every failed job once it is stored.
  Dispatcher(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> node_host,
             std::shared_ptr<port::NATHost> nat_host, std::shared_ptr<port::AccessHost> access_host,
             std::chrono::milliseconds interval, std::shared_ptr<const base::Clock> clock,
             std::shared_ptr<const base::Logger> logger, BootTimeReader boot_time = nullptr,
             std::shared_ptr<port::ChangeHost> change_host = nullptr,
             std::shared_ptr<port::JobOutcomes> outcomes = nullptr);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // First marks "failed" every job a previous process left "running" (FailInterrupted), then
  // runs one pass at once, then one per tick, until `ctx` ends; returns Ok then. A pass that
  // fails (a store error while recording a job, or an error of a success follow-up) ends Run
  // with that error while `ctx` is live; once `ctx` has ended such an error is dropped. A pass
  // that outlasts the interval is followed by one at once; later passes keep the rhythm. Call
  // Run from one thread only.
  base::Status Run(const base::ContextPtr& ctx);

  // Marks every job left "running" "failed": only a process that ended during the job leaves
  // one, so it may or may not have reached the host. Each job is its own transaction, written
  // as a failed job is (node jobs also note the failure on the node's runtime state). Call it
  // only while no pass runs; Run does so before its first pass.
  base::Status FailInterrupted(const base::ContextPtr& ctx);

  // Asks for a pass as soon as possible, so a command that queued a job need not wait for the
  // tick. Never starts a second pass beside a running one: a Wake during a pass makes the next
  // pass start right after it. Does not move the tick rhythm. Safe from any thread, also when
  // Run is not running (the next Run then starts with a pass anyway).
  void Wake();

  // From now on counts every job whose end is recorded, by type and "succeeded" or "failed"
  // ("vpndeck_jobs_total"), and times the ones this process ran, from "running" to their end
  // ("vpndeck_job_duration_seconds"). Call before Run; `registry` must outlive the dispatcher.
  void Measure(telemetry::Registry& registry);

  // One pass as Run makes it: the check of a change that waits for confirmation, the
  // start-of-pass access re-apply check, then DispatchPending.
  base::Status Pass(const base::ContextPtr& ctx) { return pass(ctx); }

  // One pass: lists the jobs, keeps those exactly "pending" of target type "node", "nat_ruleset"
  // or "network_access" (others stay pending for good), runs them oldest created_at first, one
  // after the other but for the runs of node changes that go together. The first error (not a
  // job's failure: those are recorded on the job) ends the pass and is returned, after the
  // jobs that went with the failing one.
  base::Status DispatchPending(const base::ContextPtr& ctx);

  static constexpr size_t kNodeChangesAtOnce = 8;

 private:
  // Shared with the context's cancel callback, which may outlive a Run call.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    bool stop = false;
  };

  // What a job's execution gave, for the records its success writes.
  struct Outcome {
    domain::NodeUnitStatus node;  // node jobs: the unit's status answer
    AppliedAccess access;         // network-access jobs: the policy applied
    // NAT and access applies: the change waits for confirmation until then.
    std::optional<base::Time> revert_at;
  };

  base::Status pass(const base::ContextPtr& ctx);
  // The end of the run of jobs from `first` on that go to the agent together (first + 1 when
  // the job at `first` goes alone).
  static size_t reloadRunEnd(const std::vector<domain::Job>& jobs, size_t first);
  base::Status dispatchOne(const base::ContextPtr& ctx, domain::Job job);
  base::Result<Outcome> executeJob(const base::ContextPtr& ctx, const domain::Job& job);
  // The success transaction; `job_failed` tells a failed node removal or policy stamp (the
  // job's own failure) from a store error.
  base::Status recordSuccess(const base::ContextPtr& ctx, const domain::Job& job,
                             const Outcome& outcome, std::optional<base::Error>& job_failed);
  base::Status recordFailure(const base::ContextPtr& ctx, const domain::Job& job,
                             const base::Error& cause);
  // Counts a job whose end was recorded, and times it when this process ran it.
  void countEnded(const domain::Job& job, bool timed);

  std::shared_ptr<repository::Store> store_;
  bool has_host_;
  NodeJobs node_jobs_;
  NATJobs nat_jobs_;
  AccessJobs access_jobs_;
  RevertWatch revert_watch_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::Logger> logger_;
  std::shared_ptr<port::JobOutcomes> outcomes_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  telemetry::Family<telemetry::Counter>* jobs_ended_ = nullptr;
  telemetry::Family<telemetry::Histogram>* job_seconds_ = nullptr;
};

}  // namespace usecase::job
