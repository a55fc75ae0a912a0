// Reading the state of many node units and the kernel's main routing table in a few host tool
// runs: `systemctl show --property=Id,ActiveState,UnitFileState <unit>…` and `ip route show`.
// These turn the batched answers into exactly what the per-unit questions (`systemctl
// is-active <unit>`, `systemctl is-enabled <unit>`, `ip route show <subnet>`) print, so that a
// listing reads the same either way. Pure text functions; no host access of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace agent {

// The properties asked of `systemctl show`, the most unit names one run is given, and the most
// runs a listing has going at once.
inline constexpr std::string_view kUnitStateProperties = "--property=Id,ActiveState,UnitFileState";
inline constexpr size_t kUnitsPerShow = 200;
inline constexpr size_t kShowsAtOnce = 4;

// One unit's answers as `systemctl is-active` and `systemctl is-enabled` print them.
struct UnitStates {
  std::string active;
  std::string enabled;
};

// The texts of `systemctl show` with kUnitStateProperties for `units`, one block of Key=value
// lines per unit, blocks apart by a blank line, in the order asked. Nothing when the output is
// not one block per unit whose Id is the name asked (an alias reports its target's Id) and that
// has an ActiveState.
//
// is-active prints the ActiveState as it is. is-enabled prints the UnitFileState as it is; a unit
// without one is a unit systemd has no file for, for which systemd 252 (Debian 12) fails with
// "Failed to get unit file state for <unit>: No such file or directory".
std::optional<std::vector<UnitStates>> parseUnitStates(std::string_view output,
                                                       const std::vector<std::string>& units);

// The main table as `ip route show` prints it: one entry per route, a head line and the indented
// lines that follow it (the next hops of a multipath route).
class RouteTable {
 public:
  // Nothing when a head line names no destination this can read.
  static std::optional<RouteTable> Parse(std::string_view render);

  // The lines `ip route show <subnet>` would print: the entries whose destination is exactly
  // the subnet's network, in table order, joined by newlines (empty when there is none).
  // Nothing when the subnet is not an IPv4 "address/bits" text; ip itself is asked about those.
  std::optional<std::string> Show(std::string_view subnet) const;

 private:
  // The lines of the routes to each destination, in table order.
  std::map<base::IPPrefix, std::string> routes_;
};

}  // namespace agent
