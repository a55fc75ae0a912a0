// The health report behind the API's health page: whether vpndeck, its store and the
// agent work, and the host's resource figures as the agent measures them. The report never fails
// because of the agent; only a store error fails it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/storage_info.h"
#include "storage/repository/storage_maintenance_repository.h"
#include "usecase/port/host.h"

namespace usecase::system {

// Whether the agent answered its health request. Reachable: `status` and `service` as the agent
// gave them. Not reachable: `error` holds the agent client's error text (empty when no agent
// client is configured).
struct AgentStatus {
  bool reachable = false;
  std::string status;
  std::string service;
  std::string error;

  static const base::json::Fields<AgentStatus>& JsonFields();
};

// The host's figures exactly as the agent measures them (the same members and presence rules);
// all zero and without `interfaces` when none could be had.
using HostSystemInfo = domain::HostMetrics;
using HostInterfaceMetric = domain::HostInterfaceMetric;

// The health answer; keys in this order. `status` is always "ok" and `service` "vpndeck";
// `version`, `commit` and `date` are the build's values.
struct HealthReport {
  std::string status;
  std::string service;
  std::string version;
  std::string commit;
  std::string date;
  repository::StorageInfo storage;
  AgentStatus agent;
  HostSystemInfo system;
  base::Time timestamp;  // when the answer was made, UTC

  static const base::json::Fields<HealthReport>& JsonFields();
};

class QueryService {
 public:
  // `agent` may be null: the report then says the agent is not reachable, without an error
  // text. `clock` (system clock when null) gives the report's time.
  QueryService(std::shared_ptr<repository::StorageMaintenanceRepository> storage,
               std::shared_ptr<usecase::port::HostStatus> agent,
               std::shared_ptr<const base::Clock> clock);

  // Reads the store's facts (an error there is returned and nothing else is done), then asks
  // the agent for its health and, when it answered, for the host metrics (request id
  // "system-health"); a metrics failure leaves `system` empty without an error text.
  base::Result<HealthReport> GetHealth(const base::ContextPtr& ctx) const;

 private:
  std::shared_ptr<repository::StorageMaintenanceRepository> storage_;
  std::shared_ptr<usecase::port::HostStatus> agent_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::system
