#include "usecase/system/query_service.h"

#include <utility>

#include "version/version.h"

namespace usecase::system {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

const Fields<AgentStatus>& AgentStatus::JsonFields() {
  using M = AgentStatus;
  static const Fields<M> f = {
      F("reachable", &M::reachable),
      F("status", &M::status, kOmitEmpty),
      F("service", &M::service, kOmitEmpty),
      F("error", &M::error, kOmitEmpty),
  };
  return f;
}

const Fields<HostInterfaceMetric>& HostInterfaceMetric::JsonFields() {
  using M = HostInterfaceMetric;
  static const Fields<M> f = {
      F("name", &M::name),
      F("rx_mbps", &M::rx_mbps),
      F("tx_mbps", &M::tx_mbps),
      F("total_mbps", &M::total_mbps),
      F("speed_mbps", &M::speed_mbps, kOmitEmpty),
      F("utilization_pct", &M::utilization_pct, kOmitEmpty),
      F("rx_dropped", &M::rx_dropped, kOmitEmpty),
      F("tx_dropped", &M::tx_dropped, kOmitEmpty),
  };
  return f;
}

const Fields<HostSystemInfo>& HostSystemInfo::JsonFields() {
  using M = HostSystemInfo;
  static const Fields<M> f = {
      F("cpu_usage_pct", &M::cpu_usage_pct),
      F("memory_used_bytes", &M::memory_used_bytes),
      F("memory_total_bytes", &M::memory_total_bytes),
      F("disk_used_bytes", &M::disk_used_bytes),
      F("disk_total_bytes", &M::disk_total_bytes),
      F("interfaces", &M::interfaces, kOmitEmpty),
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
                           std::shared_ptr<agentclient::Client> agent,
                           std::shared_ptr<const base::Clock> clock)
    : storage_(std::move(storage)),
      agent_(std::move(agent)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

base::Result<HealthReport> QueryService::GetHealth(const base::ContextPtr& ctx) const {
  HealthReport report;
  ASSIGN_OR_RETURN(report.storage, storage_->GetInfo(ctx));

  if (agent_) {
    if (auto health = agent_->Health(ctx); !health) {
      report.agent.error = health.error().Text();
    } else {
      report.agent.reachable = true;
      report.agent.status = health->status;
      report.agent.service = health->service;
      if (auto metrics = agent_->GetHostMetrics(ctx, "system-health"); metrics) {
        report.system.cpu_usage_pct = metrics->cpu_usage_pct;
        report.system.memory_used_bytes = metrics->memory_used_bytes;
        report.system.memory_total_bytes = metrics->memory_total_bytes;
        report.system.disk_used_bytes = metrics->disk_used_bytes;
        report.system.disk_total_bytes = metrics->disk_total_bytes;
        for (const protocol::HostInterfaceMetric& m : metrics->interfaces) {
          report.system.interfaces.push_back(HostInterfaceMetric{
              .name = m.name,
              .rx_mbps = m.rx_mbps,
              .tx_mbps = m.tx_mbps,
              .total_mbps = m.total_mbps,
              .speed_mbps = m.speed_mbps,
              .utilization_pct = m.utilization_pct,
              .rx_dropped = m.rx_dropped,
              .tx_dropped = m.tx_dropped,
          });
        }
      }
    }
  }

  report.status = "ok";
  report.service = "vpndeck";
  report.version = ::version::Version;
  report.commit = ::version::Commit;
  report.date = ::version::Date;
  report.timestamp = clock_->Now();
  return report;
}

}  // namespace usecase::system
