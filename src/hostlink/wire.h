// The translation between the agent's wire records (agent/protocol/records.h) and the host
// records vpndeck's use cases speak (domain/host_records.h). Field by field and total:
// every wire field has its place on the other side, so nothing the agent says is lost and nothing
// vpndeck asks is left out. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "agent/protocol/records.h"
#include "domain/host_records.h"

namespace hostlink {

// Agent → vpndeck.
domain::LiveNode FromWire(const protocol::ManagedNode& w);
domain::LiveNATRule FromWire(const protocol::NATRule& w);
domain::NATBackup FromWire(const protocol::NATBackup& w);
domain::NetworkInterface FromWire(const protocol::NetworkInterface& w);
domain::NodeUnitStatus FromWire(const protocol::NodeStatusResult& w);
domain::NodeLogs FromWire(const protocol::NodeLogsResult& w);
domain::NATTableState FromWire(const protocol::NATStateResult& w);
domain::NATApplyOutcome FromWire(const protocol::NATApplyResult& w);
domain::AccessApplyOutcome FromWire(const protocol::NetworkAccessApplyResult& w);
domain::HostMetrics FromWire(const protocol::HostMetricsResult& w);
inline std::string FromWire(const std::string& w) { return w; }

template <class W>
auto FromWire(const std::vector<W>& list) {
  std::vector<decltype(FromWire(list.front()))> out;
  out.reserve(list.size());
  for (const W& w : list) out.push_back(FromWire(w));
  return out;
}

// vpndeck → agent.
protocol::CreateNodePayload ToCreatePayload(const domain::NodeUnitChange& c);
protocol::UpdateNodePayload ToUpdatePayload(const domain::NodeUnitChange& c);
protocol::ApplyNetworkAccessPayload ToWire(const domain::AccessApplyRequest& r);

}  // namespace hostlink
