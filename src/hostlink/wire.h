// The translation between the agent's wire records (agent/protocol/records.h) and the host
// records vpndeck's use cases speak (domain/host_records.h). Field by field and total:
// every wire field has its place on the other side, so nothing the agent says is lost and nothing
// vpndeck asks is left out. Pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/change_records.h"
#include "agent/protocol/records.h"
#include "domain/host_records.h"
#include "usecase/port/change_host.h"

namespace hostlink {

// Agent → vpndeck; the wire record's texts are moved, not copied.
domain::LiveNode FromWire(protocol::ManagedNode w);
domain::LiveNATRule FromWire(protocol::NATRule w);
domain::NATBackup FromWire(protocol::NATBackup w);
domain::NetworkInterface FromWire(protocol::NetworkInterface w);
domain::NodeUnitStatus FromWire(protocol::NodeStatusResult w);
domain::NodeLogs FromWire(protocol::NodeLogsResult w);
domain::NATTableState FromWire(protocol::NATStateResult w);
domain::NATApplyOutcome FromWire(protocol::NATApplyResult w);
domain::AccessApplyOutcome FromWire(protocol::NetworkAccessApplyResult w);
domain::HostMetrics FromWire(protocol::HostMetricsResult w);
usecase::port::HostChangeOutcome FromWire(protocol::ChangeOutcome w);
usecase::port::HostPendingChange FromWire(protocol::PendingChangeResult w);
usecase::port::ListeningSocket FromWire(protocol::ListeningSocket w);
inline std::string FromWire(std::string w) { return w; }

template <class W>
auto FromWire(std::vector<W> list) {
  std::vector<decltype(FromWire(std::move(list.front())))> out;
  out.reserve(list.size());
  for (W& w : list) out.push_back(FromWire(std::move(w)));
  return out;
}

// vpndeck → agent.
protocol::CreateNodePayload ToCreatePayload(const domain::NodeUnitChange& c);
protocol::UpdateNodePayload ToUpdatePayload(const domain::NodeUnitChange& c);
protocol::ApplyNetworkAccessPayload ToWire(const domain::AccessApplyRequest& r);

}  // namespace hostlink
