// How a node's state reads from what the host reports: the effective status and last error of a
// unit's systemd state and route, the lifecycle and desired state of a live unit, the display
// name a unit's name gives, and the administrator's stop that keeps a node reading "stopped".
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "domain/host_records.h"
#include "domain/node.h"

namespace domain {

// healthy / degraded / inactive / activating / error from the unit's state (trimmed and
// lower-cased) and whether its route is present.
std::string deriveLiveEffectiveStatus(std::string_view systemd_state, bool route_present);

struct LiveLastError {
  std::string Code, Message;  // both empty when the node is healthy
};
LiveLastError deriveLiveLastError(std::string_view systemd_state, bool route_present);

// "disabled" when the unit is not started at boot or is inactive, else "active".
std::string liveLifecycleStatus(const LiveNode& live);
// "running" for an active or activating unit, else "stopped".
std::string liveDesiredState(const LiveNode& live);
// The unit name without ".service" and "sstp", trimmed: "sstpOfficeMain.service" -> "OfficeMain";
// the unit name itself when nothing is left.
std::string prettyDisplayName(std::string_view unit_name);

// The administrator stopped the node: the service is to be stopped, or not started at boot.
bool isStoppedOverride(std::string_view desired_state, std::string_view startup_policy);
bool hasStoppedOverride(const NodeService& service);

}  // namespace domain
