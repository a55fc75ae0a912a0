#include "usecase/alert/alerts.h"

#include <algorithm>

#include "base/strings.h"
#include "domain/values.h"

namespace usecase::alert {
namespace {

namespace kind = port::alert_kind;
using std::chrono::nanoseconds;

// Events read per store read; more are read at once when there are.
constexpr std::size_t kEventsPerRead = 256;
// Failed jobs held between two polls at most; beyond, the oldest are let go.
constexpr std::size_t kMaxFailedJobs = 1000;
// The shortest and longest sleep of Run between two polls.
constexpr std::chrono::milliseconds kShortestWait(20);

bool isApply(std::string_view job_type) {
  return job_type == domain::kJobNATApply || job_type == domain::kJobNATRollback ||
         job_type == domain::kJobNetworkAccessApply;
}

}  // namespace

Alerts::Alerts(std::shared_ptr<repository::Store> store, std::shared_ptr<port::HostStatus> host,
               std::shared_ptr<Delivery> delivery, std::shared_ptr<const base::Clock> clock,
               std::shared_ptr<const base::Logger> logger, AlertSettings settings)
    : store_(std::move(store)),
      host_(std::move(host)),
      delivery_(std::move(delivery)),
      clock_(std::move(clock)),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()),
      settings_(settings),
      damper_(settings.grace),
      last_event_(domain::EventID(clock_->Now())),
      next_probe_(clock_->Now()) {}

void Alerts::JobFailed(const domain::Job& job) {
  if (!isApply(base::TrimSpace(job.JobType))) return;
  std::lock_guard lock(jobs_mu_);
  if (failed_jobs_.size() >= kMaxFailedJobs) failed_jobs_.erase(failed_jobs_.begin());
  failed_jobs_.push_back(job);
}

base::Status Alerts::Run(const base::ContextPtr& ctx) {
  bool failing = false;
  while (!ctx->Done()) {
    base::Status st = Poll(ctx);
    if (!st && !ctx->Done()) {
      if (!failing) logger_->Warn("alerts: events cannot be read", {{"err", st.error()}});
      failing = true;
    } else if (st) {
      failing = false;
    }
    const base::Time now = clock_->Now();
    base::Time next = std::min(now.Add(settings_.poll_every), next_probe_);
    if (auto due = damper_.NextDue()) next = std::min(next, *due);
    const nanoseconds wait = std::max<nanoseconds>(next.Sub(now), kShortestWait);
    if (ctx->WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) break;
  }
  return base::Ok();
}

base::Status Alerts::Poll(const base::ContextPtr& ctx) {
  const base::Time now = clock_->Now();
  std::vector<domain::Job> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    jobs.swap(failed_jobs_);
  }
  for (const domain::Job& j : jobs) {
    const std::string type = base::TrimSpaceCopy(j.JobType);
    send(
        make(kind::kApplyFailed, domain::kSeverityError, "", type + " failed",
             (j.ErrorMessage.empty() ? "no error message" : j.ErrorMessage) + " (job " + j.ID + ")",
             j.FinishedAt.value_or(now)));
  }

  base::Status read = base::Ok();
  for (bool more = true; more;) {
    std::vector<domain::SystemEvent> events;
    read = store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(events, tx.SystemEvents().ListAfter(ctx, last_event_, kEventsPerRead));
      return base::Ok();
    });
    if (!read) break;
    for (const domain::SystemEvent& e : events) heard(e);
    if (!events.empty()) last_event_ = events.back().ID;
    more = events.size() == kEventsPerRead;
  }

  if (now >= next_probe_) probeAgent(ctx, now);
  for (port::Alert& a : damper_.Due(now)) send(std::move(a));
  return read;
}

void Alerts::heard(const domain::SystemEvent& e) {
  if (e.Source != domain::kEventSourceWatch) return;
  const std::string& node = e.NodeID;
  auto alert = [&](std::string_view k) {
    return make(k, e.Severity, node, e.Title, e.Message, e.CreatedAt);
  };
  if (e.EventType == domain::kEventNodeDown && !node.empty()) {
    damper_.Down(node, e.CreatedAt, alert(kind::kNodeDown));
  } else if (e.EventType == domain::kEventNodeRecovered && !node.empty()) {
    damper_.Up(node, e.CreatedAt, alert(kind::kNodeRecovered));
  } else if (e.EventType == domain::kEventRestartLimitReached) {
    send(alert(kind::kRestartLimitReached));
  } else if (e.EventType == domain::kEventUplinkDown) {
    damper_.Down("uplink", e.CreatedAt, alert(kind::kUplinkDown));
  } else if (e.EventType == domain::kEventUplinkBack) {
    damper_.Up("uplink", e.CreatedAt, alert(kind::kUplinkBack));
  }
}

void Alerts::probeAgent(const base::ContextPtr& ctx, const base::Time& now) {
  next_probe_ = now.Add(settings_.probe_every);
  auto call = base::Context::WithTimeout(
      ctx,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.probe_timeout));
  auto health = host_->Health(call);
  if (ctx->Done()) return;  // stopping, not the agent's fault
  if (health) {
    if (agent_told_) {
      send(make(
          kind::kAgentReachable, domain::kSeverityInfo, "", "agent reachable again",
          "hostkeep answers again after " + FormatSpan(now.Sub(agent_failing_since_.value_or(now))),
          now));
    }
    agent_failing_since_.reset();
    agent_told_ = false;
    return;
  }
  if (!agent_failing_since_) agent_failing_since_ = now;
  agent_error_ = health.error().Text();
  const nanoseconds down_for = now.Sub(*agent_failing_since_);
  if (!agent_told_ && down_for > settings_.agent_unreachable_after) {
    send(make(kind::kAgentUnreachable, domain::kSeverityError, "", "agent unreachable",
              "hostkeep has not answered for " + FormatSpan(down_for) + ": " + agent_error_,
              *agent_failing_since_));
    agent_told_ = true;
  }
}

port::Alert Alerts::make(std::string_view k, std::string_view severity, std::string node_id,
                         std::string title, std::string message, const base::Time& at) {
  // Ids are the time the alert was raised, each its own nanosecond.
  last_id_ = std::max(clock_->Now(), last_id_.Add(nanoseconds(1)));
  return {.ID = "alert_" + std::to_string(last_id_.UnixNano()),
          .Kind = std::string(k),
          .Severity = std::string(severity),
          .NodeID = std::move(node_id),
          .Title = std::move(title),
          .Message = std::move(message),
          .At = at};
}

void Alerts::send(port::Alert alert) {
  logger_->Info("alert", {{"kind", alert.Kind}, {"title", alert.Title}, {"alert_id", alert.ID}});
  delivery_->Enqueue(std::move(alert));
}

}  // namespace usecase::alert
