/*
 * Builds the health report from the store's facts, the agent's answers, the build's version values
 * and the clock. The store is read first, and its error ends the call before the agent is asked.
 * An agent failure instead becomes data in the report, so the caller still gets a result.
 */
#include "usecase/system/query_service.h"

#include <utility>

#include "base/concurrently.h"

#include "version/version.h"

namespace usecase::system {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

const Fields<AgentStatus>& AgentStatus::JsonFields() {
  using M = AgentStatus;
  // Built once, on the first call, and kept from then on, so the returned reference stays valid.
  // `reachable` has no omit flag: false is written too.
  static const Fields<M> f = {
      F("reachable", &M::reachable),
      F("status", &M::status, kOmitEmpty),
      F("service", &M::service, kOmitEmpty),
      F("error", &M::error, kOmitEmpty),
  };
  return f;
}

const Fields<HealthReport>& HealthReport::JsonFields() {
  using M = HealthReport;
  static const Fields<M> f = {
      F("status", &M::status), F("service", &M::service), F("version", &M::version),
      F("commit", &M::commit), F("date", &M::date),       F("storage", &M::storage),
      F("agent", &M::agent),   F("system", &M::system),   F("timestamp", &M::timestamp),
  };
  return f;
}

QueryService::QueryService(std::shared_ptr<repository::StorageMaintenanceRepository> storage,
                           std::shared_ptr<usecase::port::HostStatus> agent,
                           std::shared_ptr<const base::Clock> clock)
    : storage_(std::move(storage)),
      agent_(std::move(agent)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

base::Result<HealthReport> QueryService::GetHealth(const base::ContextPtr& ctx) const {
  HealthReport report;
  ASSIGN_OR_RETURN(report.storage, storage_->GetInfo(ctx));

  if (agent_) {
    // Both at once; the metrics count only when the health check answers.
    auto [health, metrics] =
        base::Concurrently([&] { return agent_->Health(ctx); },
                           [&] { return agent_->GetHostMetrics(ctx, "system-health"); });
    // Without a health answer the metrics are dropped even if their call succeeded, so `system`
    // keeps its defaults and `reachable` stays false.
    if (!health) {
      report.agent.error = health.error().Text();
    } else {
      report.agent.reachable = true;
      report.agent.status = health->status;
      report.agent.service = health->service;
      if (metrics) report.system = std::move(*metrics);
    }
  }

  report.status = "ok";
  report.service = "vpndeck";
  report.version = ::version::Version;
  report.commit = ::version::Commit;
  report.date = ::version::Date;
  // Read after the agent's calls, so the time they took is included.
  report.timestamp = clock_->Now();
  return report;
}

}  // namespace usecase::system
