/*
 * Maps the state text of a systemd unit, together with whether its route is present, to the
 * status, error, lifecycle and desired-state words kept in the records. The live status and the
 * live last error fold the state in the same way and sort it over the same groups, so a state
 * moved to another group in one has to be moved in the other. Nothing is kept between calls.
 */
#include "domain/node_status.h"

#include "base/strings.h"
#include "domain/values.h"

namespace domain {
namespace {

std::string folded(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

// Counts winding down as connecting too, so a "deactivating" unit reads "activating" with the
// error service_connecting.
bool isConnecting(std::string_view state) {
  return state == kSystemdActivating || state == kSystemdReloading ||
         state == kSystemdAutoRestart || state == kSystemdDeactivating;
}

}  // namespace

// " Active " without a route folds to "active" and gives degraded. The final return takes what no
// branch names, such as "failed", "unknown" or an empty state.
std::string deriveLiveEffectiveStatus(std::string_view systemd_state, bool route_present) {
  const std::string state = folded(systemd_state);
  if (state == kSystemdActive) {
    return std::string(route_present ? kStatusHealthy : kStatusDegraded);
  }
  if (state == kSystemdInactive) return std::string(kStatusInactive);
  if (isConnecting(state)) return std::string(kStatusActivating);
  return std::string(kStatusError);
}

LiveLastError deriveLiveLastError(std::string_view systemd_state, bool route_present) {
  const std::string state = folded(systemd_state);
  if (state == kSystemdActive && !route_present) {
    return {std::string(kErrRouteMissing), "tunnel route is not present on host"};
  }
  if (isConnecting(state)) {
    return {std::string(kErrServiceConnecting), "systemd unit is still connecting"};
  }
  if (state.empty() || state == kSystemdUnknown) {
    return {std::string(kErrServiceStateUnknown), "systemd state is unknown"};
  }
  // Reached only with the route present, since the first test took the active unit without one.
  // What is left, "inactive" and "failed" alike, shares service_inactive.
  if (state == kSystemdActive) return {};
  return {std::string(kErrServiceInactive), "systemd unit is not active"};
}

std::string liveLifecycleStatus(const LiveNode& live) {
  // The policy is searched for the word, not compared with it, so a longer text containing
  // "disabled" counts too.
  const bool disabled =
      base::AsciiLower(live.StartupPolicy).find(kStartupDisabled) != std::string::npos ||
      base::TrimSpace(live.SystemdState) == kSystemdInactive;
  return std::string(disabled ? kNodeDisabled : kNodeActive);
}

std::string liveDesiredState(const LiveNode& live) {
  std::string_view state = base::TrimSpace(live.SystemdState);
  const bool up = state == kSystemdActive || state == kSystemdActivating;
  return std::string(up ? kDesiredRunning : kDesiredStopped);
}

std::string prettyDisplayName(std::string_view unit_name) {
  std::string_view rest = unit_name;
  if (rest.ends_with(".service")) rest.remove_suffix(std::string_view(".service").size());
  if (rest.starts_with("sstp")) rest.remove_prefix(4);
  // "sstp.service" loses both parts and comes back whole, so that the node still has a name to
  // show.
  if (rest.empty()) return std::string(unit_name);
  return base::TrimSpaceCopy(rest);
}

// Either sign is enough: "running" with the policy "Disabled" is still a stop.
bool isStoppedOverride(std::string_view desired_state, std::string_view startup_policy) {
  return folded(desired_state) == kDesiredStopped ||
         folded(startup_policy).find(kStartupDisabled) != std::string::npos;
}

bool hasStoppedOverride(const NodeService& service) {
  return isStoppedOverride(service.DesiredState, service.StartupPolicy);
}

}  // namespace domain
