#include "usecase/job/dispatcher.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/values.h"
#include "usecase/safeguard/pending_changes.h"
#include "telemetry/registry.h"

namespace usecase::job {

namespace {

using SteadyClock = std::chrono::steady_clock;
using repository::Tx;

// A job is marked running before the host is called, so a record left in that state cannot tell
// how far the host got.
constexpr std::string_view kInterruptedMessage =
    "interrupted by a restart of vpndeck: the change may or may not have reached the host";

std::shared_ptr<const base::Clock> orSystemClock(std::shared_ptr<const base::Clock> clock) {
  return clock ? std::move(clock) : std::make_shared<base::SystemClock>();
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<repository::Store> store,
                       std::shared_ptr<port::NodeHost> node_host,
                       std::shared_ptr<port::NATHost> nat_host,
                       std::shared_ptr<port::AccessHost> access_host,
                       std::chrono::milliseconds interval, std::shared_ptr<const base::Clock> clock,
                       std::shared_ptr<const base::Logger> logger, BootTimeReader boot_time,
                       std::shared_ptr<port::ChangeHost> change_host,
                       std::shared_ptr<port::JobOutcomes> outcomes)
    : store_(store),
      has_host_(node_host != nullptr),
      node_jobs_(store, node_host, orSystemClock(clock)),
      nat_jobs_(store, std::move(nat_host), orSystemClock(clock)),
      access_jobs_(store, std::move(node_host), std::move(access_host), orSystemClock(clock),
                   std::move(boot_time)),
      revert_watch_(store, std::move(change_host), orSystemClock(clock), logger),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      clock_(orSystemClock(std::move(clock))),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()),
      outcomes_(std::move(outcomes)) {}

// The flag stays set until a pass begins, so a call made while no one is waiting is not lost, and
// several calls before that pass ask for just one.
void Dispatcher::Wake() {
  {
    std::lock_guard lock(signal_->mu);
    signal_->wake = true;
  }
  signal_->cv.notify_all();
}

void Dispatcher::Measure(telemetry::Registry& registry) {
  jobs_ended_ = &registry.AddCounterFamily(
      "vpndeck_jobs_total", "Jobs whose end was recorded, by type and status (succeeded, failed).",
      {"type", "status"});
  // From a memory agent's instant answer to a NAT apply or a unit start on a slow host.
  job_seconds_ = &registry.AddHistogramFamily(
      "vpndeck_job_duration_seconds", "Time a job ran, from taking it to recording its end.",
      {"type"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60});
}

void Dispatcher::countEnded(const domain::Job& job, bool timed) {
  if (jobs_ended_ == nullptr) return;
  const std::string_view type = base::TrimSpace(job.JobType);
  jobs_ended_->With({type, job.Status}).Inc();
  if (timed && job.StartedAt && job.FinishedAt) {
    job_seconds_->With({type}).ObserveDuration(job.FinishedAt->Sub(*job.StartedAt));
  }
}

base::Status Dispatcher::Run(const base::ContextPtr& ctx) {
  // Without a node host nothing is dispatched and the queue is left untouched.
  if (!has_host_) return base::Ok();
  // Must precede the first pass: no job has been started by this run yet, so those that read
  // "running" are leftovers.
  RETURN_IF_ERROR(FailInterrupted(ctx));
  std::shared_ptr<Signal> sig = signal_;
  {
    std::lock_guard lock(sig->mu);
    // Cleared before the callback is registered; clearing it afterwards could wipe out a stop that
    // had just arrived.
    sig->stop = false;
  }
  // The wait below sleeps on the signal's condition variable, so the context's end must reach
  // it. The callback holds the signal itself: it may still run after Run has returned.
  base::Context::CallbackId callback = ctx->OnCancel([sig] {
    {
      std::lock_guard lock(sig->mu);
      sig->stop = true;
    }
    sig->cv.notify_all();
  });
  // Takes the callback off the context on every way out of Run.
  struct Unregister {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx->RemoveCallback(id); }
  } unregister{ctx, callback};

  SteadyClock::time_point next_tick = SteadyClock::now() + interval_;
  while (true) {
    base::Status st = pass(ctx);
    // A pass that fails because the context has ended is not reported: control goes on to the wait
    // below, where the stop flag makes Run return Ok.
    if (!st && !ctx->Done()) {
      logger_->Error("dispatcher pass failed", {{"err", st.error()}});
      return st;
    }

    std::unique_lock lock(sig->mu);
    while (true) {
      if (sig->stop) return base::Ok();
      // next_tick is not moved by a wake, so the next regular pass still comes at its usual time.
      if (sig->wake) break;
      SteadyClock::time_point now = SteadyClock::now();
      // With a 5 s interval and a tick due at 10, a pass that ends at 17 moves next_tick past 15
      // to 20 and starts one pass at once.
      if (now >= next_tick) {
        // Ticks missed during a long pass collapse into this one; the rhythm keeps its phase.
        while (next_tick <= now) next_tick += interval_;
        break;
      }
      // Returns on a notify, at the tick or for no reason at all; the loop then tests the flags
      // and the time again.
      sig->cv.wait_until(lock, next_tick);
    }
  }
}

base::Status Dispatcher::pass(const base::ContextPtr& ctx) {
  {
    // A Wake that arrives from here on asks for one more pass after this one.
    std::lock_guard lock(signal_->mu);
    signal_->wake = false;
  }
  RETURN_IF_ERROR(revert_watch_.Check(ctx));
  RETURN_IF_ERROR(access_jobs_.ensureStartupNetworkAccessApply(ctx));
  return DispatchPending(ctx);
}

base::Status Dispatcher::FailInterrupted(const base::ContextPtr& ctx) {
  std::vector<domain::Job> running;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(running, tx.Jobs().ListWithStatus(ctx, domain::kJobRunning));
    return base::Ok();
  }));
  const base::Error cause{std::string(kInterruptedMessage)};
  for (domain::Job& job : running) {
    base::Time now = clock_->Now();
    job.Status = std::string(domain::kJobFailed);
    job.ErrorCode = domain::JobErrorCode(job.JobType);
    job.ErrorMessage = std::string(kInterruptedMessage);
    job.FinishedAt = now;
    job.UpdatedAt = now;
    job.Version += 1;
    logger_->Warn("job interrupted by a restart marked failed",
                  {{"job_id", job.ID}, {"job_type", job.JobType}});
    RETURN_IF_ERROR(recordFailure(ctx, job, cause));
    countEnded(job, /*timed=*/false);
  }
  return base::Ok();
}

base::Status Dispatcher::DispatchPending(const base::ContextPtr& ctx) {
  // Only the pending jobs are held: the table keeps every job ever queued. The ones this pass
  // leaves are dropped from the same list, which a backlog of many jobs makes large enough
  // that a second one would double what the pass holds.
  std::vector<domain::Job> pending;
  bool change_waits = false;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(pending, tx.Jobs().ListWithStatus(ctx, domain::kJobPending));
    ASSIGN_OR_RETURN(change_waits, safeguard::changeWaitsOnHost(ctx, tx));
    return base::Ok();
  }));
  std::erase_if(pending, [change_waits](const domain::Job& job) {
    const bool packet_filter = job.TargetType == domain::kTargetNATRuleset ||
                               job.TargetType == domain::kTargetNetworkAccess;
    // Held back while a change waits for confirmation: its revert would undo them.
    if (packet_filter && change_waits) return true;
    return job.TargetType != domain::kTargetNode && !packet_filter;
  });
  std::stable_sort(pending.begin(), pending.end(), [](const domain::Job& a, const domain::Job& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  for (size_t first = 0; first < pending.size();) {
    const size_t end = reloadRunEnd(pending, first);
    if (end == first + 1) {
      RETURN_IF_ERROR(dispatchOne(ctx, std::move(pending[first])));
    } else {
      std::vector<base::Status> outcomes(end - first, base::Ok());
      {
        std::vector<std::jthread> running;
        for (size_t i = first; i < end; ++i) {
          running.emplace_back(
              [&, i] { outcomes[i - first] = dispatchOne(ctx, std::move(pending[i])); });
        }
      }
      for (const base::Status& st : outcomes) RETURN_IF_ERROR(st);
    }
    first = end;
  }
  return base::Ok();
}

namespace {

// A create or an update: it writes the node's unit file and reloads systemd, under the node's
// own names, so two of these for different nodes touch nothing in common on the host. A rename
// also removes the previous unit, and a delete frees its unit name for a later create: those
// run alone.
bool sharesReloads(const domain::Job& job) {
  const std::string_view type = base::TrimSpace(job.JobType);
  return job.TargetType == domain::kTargetNode &&
         (type == domain::kJobNodeCreate || type == domain::kJobNodeUpdate) &&
         base::TrimSpace(job.PreviousTargetID).empty() &&
         base::TrimSpace(job.PreviousUnitName).empty();
}

}  // namespace

size_t Dispatcher::reloadRunEnd(const std::vector<domain::Job>& jobs, size_t first) {
  size_t end = first + 1;
  if (!sharesReloads(jobs[first])) return end;
  std::set<std::string_view> nodes{jobs[first].TargetID};
  while (end < jobs.size() && end - first < kNodeChangesAtOnce && sharesReloads(jobs[end]) &&
         nodes.insert(jobs[end].TargetID).second) {
    ++end;
  }
  return end;
}

base::Status Dispatcher::dispatchOne(const base::ContextPtr& ctx, domain::Job job) {
  base::Time started = clock_->Now();
  job.Status = std::string(domain::kJobRunning);
  job.StartedAt = started;
  job.UpdatedAt = started;
  job.Version += 1;
  RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) { return tx.Jobs().Save(ctx, job); }));

  base::Result<Outcome> executed = executeJob(ctx, job);

  base::Time finished = clock_->Now();
  job.FinishedAt = finished;
  job.UpdatedAt = finished;
  job.Version += 1;

  std::optional<base::Error> failure;
  if (executed) {
    base::Status recorded = recordSuccess(ctx, job, *executed, failure);
    if (recorded) {
      logger_->Info("job succeeded", {{"job_id", job.ID}, {"job_type", job.JobType}});
      job.Status = std::string(domain::kJobSucceeded);
      countEnded(job, /*timed=*/true);
      return base::Ok();
    }
    if (!failure) return recorded;  // a store error ends the pass
  } else {
    failure = executed.error();
  }
  job.Status = std::string(domain::kJobFailed);
  job.ErrorCode = domain::JobErrorCode(job.JobType);
  job.ErrorMessage = failure->Text();
  logger_->Warn("job failed", {{"job_id", job.ID},
                               {"job_type", job.JobType},
                               {"error_code", job.ErrorCode},
                               {"err", job.ErrorMessage}});
  RETURN_IF_ERROR(recordFailure(ctx, job, *failure));
  countEnded(job, /*timed=*/true);
  return base::Ok();
}

base::Status Dispatcher::recordSuccess(const base::ContextPtr& ctx, const domain::Job& job,
                                       const Outcome& outcome,
                                       std::optional<base::Error>& job_failed) {
  const bool node_job = job.TargetType == domain::kTargetNode;
  const bool node_delete = node_job && base::TrimSpace(job.JobType) == domain::kJobNodeDelete;
  domain::Job done = job;
  done.Status = std::string(domain::kJobSucceeded);
  done.ErrorCode.clear();
  done.ErrorMessage.clear();
  std::string unheld;  // why a change asked to wait for confirmation does not
  base::Status recorded = store_->Update(ctx, [&](Tx& tx) -> base::Status {
    if (node_delete) {
      // The records go before the job reads "succeeded"; failing that is the job's failure.
      if (auto st = node_jobs_.cleanupDeletedNode(ctx, tx, job.TargetID); !st) {
        job_failed = st.error();
        return st;
      }
    }
    if (job.TargetType == domain::kTargetNetworkAccess) {
      // The policy is stamped before the job reads "succeeded"; failing that is the job's
      // failure. No NAT rule is marked: no NAT table was sent.
      if (auto st = access_jobs_.markNetworkAccessApplied(ctx, tx, outcome.access); !st) {
        job_failed = st.error();
        return st;
      }
    }
    if (job.TargetType == domain::kTargetNATRuleset ||
        job.TargetType == domain::kTargetNetworkAccess) {
      ASSIGN_OR_RETURN(unheld, safeguard::startWaiting(ctx, tx, job.ID, outcome.revert_at));
    }
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, done));
    if (node_job) {
      if (!node_delete) {
        RETURN_IF_ERROR(
            node_jobs_.markRuntimeSuccess(ctx, tx, job.TargetID, job.JobType, outcome.node));
      }
      return access_jobs_.enqueueNetworkAccessApplyIfNeeded(ctx, tx, done);
    }
    if (job.TargetType == domain::kTargetNATRuleset) {
      return nat_jobs_.markNATApplySuccess(ctx, tx, job.JobType);
    }
    return base::Ok();
  });
  if (recorded && !unheld.empty()) {
    logger_->Warn("change applied without confirmation", {{"job_id", job.ID}, {"reason", unheld}});
  }
  return recorded;
}

base::Status Dispatcher::recordFailure(const base::ContextPtr& ctx, const domain::Job& job,
                                       const base::Error& cause) {
  const bool node_job = job.TargetType == domain::kTargetNode;
  base::Status st = store_->Update(ctx, [&](Tx& tx) -> base::Status {
    RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
    return node_job ? node_jobs_.markRuntimeFailure(ctx, tx, job.TargetID, cause) : base::Ok();
  });
  if (!st && node_job) {
    // The runtime note is best effort: the job's failure is recorded without it.
    st = store_->Update(ctx, [&](Tx& tx) { return tx.Jobs().Save(ctx, job); });
  }
  if (st && outcomes_) outcomes_->JobFailed(job);
  return st;
}

base::Result<Dispatcher::Outcome> Dispatcher::executeJob(const base::ContextPtr& ctx,
                                                         const domain::Job& job) {
  if (job.TargetType == domain::kTargetNetworkAccess) {
    ASSIGN_OR_RETURN(AppliedAccess applied, access_jobs_.executeNetworkJob(ctx, job));
    std::optional<base::Time> revert_at = applied.revert_at;
    return Outcome{.access = std::move(applied), .revert_at = revert_at};
  }
  if (job.TargetType == domain::kTargetNATRuleset) {
    ASSIGN_OR_RETURN(domain::NATApplyOutcome applied, nat_jobs_.executeNATJob(ctx, job));
    return Outcome{.revert_at = applied.RevertAt};
  }
  ASSIGN_OR_RETURN(domain::NodeUnitStatus status, node_jobs_.executeNodeJob(ctx, job));
  return Outcome{.node = std::move(status)};
}

}  // namespace usecase::job
