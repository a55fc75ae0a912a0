/*
 * Splits one batched answer of systemctl or ip into the answers that single questions would give.
 * parseUnitStates collects blocks and pairs them with the asked names by position, while
 * RouteTable::Parse groups routes under their destination and Show looks one up. Both sides of the
 * route lookup reduce a prefix to its network, so they meet on the same key. Text that does not
 * fit gives no result at all instead of a partial one.
 */
#include "agent/system/node_host_reads.h"

#include <array>

#include "base/strings.h"

namespace agent {

namespace {

// The words iproute2 puts before the destination of a route that is not unicast.
constexpr std::array<std::string_view, 10> kRouteTypes = {
    "local",       "broadcast", "anycast", "multicast", "blackhole",
    "unreachable", "prohibit",  "throw",   "nat",       "xresolve"};

bool isRouteType(std::string_view word) {
  for (std::string_view type : kRouteTypes) {
    if (word == type) return true;
  }
  return false;
}

// A destination as iproute2 prints it: "default", an address (a host route) or a prefix.
std::optional<base::IPPrefix> routeDestination(std::string_view word) {
  if (word == "default") return base::IPPrefix(base::IPAddr::V4(0, 0, 0, 0), 0);
  if (word.find('/') == std::string_view::npos) {
    auto addr = base::IPAddr::Parse(word);
    if (!addr || !addr->Is4()) return std::nullopt;
    return base::IPPrefix(*addr, 32);
  }
  auto prefix = base::IPPrefix::Parse(word);
  if (!prefix || !prefix->Addr().Is4()) return std::nullopt;
  return prefix->Masked();
}

struct Block {
  std::string id;
  std::string active_state;
  std::string unit_file_state;
  bool has_active_state = false;
};

}  // namespace

std::optional<std::vector<UnitStates>> parseUnitStates(std::string_view output,
                                                       const std::vector<std::string>& units) {
  std::vector<Block> blocks;
  bool in_block = false;
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      // A blank line only closes the block and the next text line opens one, so leading, repeated
      // or trailing blank lines add no empty blocks.
      in_block = false;
      continue;
    }
    if (!in_block) blocks.emplace_back();
    in_block = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string value = base::TrimSpaceCopy(line.substr(eq + 1));
    Block& block = blocks.back();
    if (key == "Id") {
      block.id = std::move(value);
    } else if (key == "ActiveState") {
      block.active_state = std::move(value);
      block.has_active_state = true;
    } else if (key == "UnitFileState") {
      block.unit_file_state = std::move(value);
    }
  }
  // The counts must agree before the loop below, which uses one index for both vectors.
  if (blocks.size() != units.size()) return std::nullopt;
  std::vector<UnitStates> states;
  states.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    Block& block = blocks[i];
    if (block.id != units[i] || !block.has_active_state || block.active_state.empty()) {
      return std::nullopt;
    }
    UnitStates s{.active = std::move(block.active_state)};
    // systemd knows a unit file state for every unit it loaded from a file; none means it found
    // no file, and is-enabled says so.
    s.enabled = block.unit_file_state.empty() ? "Failed to get unit file state for " + units[i] +
                                                    ": No such file or directory"
                                              : std::move(block.unit_file_state);
    states.push_back(std::move(s));
  }
  return states;
}

std::optional<RouteTable> RouteTable::Parse(std::string_view render) {
  RouteTable table;
  std::string* current = nullptr;  // the lines of the route being read
  for (const std::string& line : base::Split(render, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    // The raw line is tested because trimming would remove the indent that marks a next hop;
    // line[0] exists since blank lines were skipped.
    if (line[0] == ' ' || line[0] == '\t') {
      // A next hop of the route above.
      if (current == nullptr) return std::nullopt;
      *current += "\n" + line;
      continue;
    }
    std::vector<std::string> words = base::Fields(line);
    size_t at = isRouteType(words[0]) ? 1 : 0;
    if (at >= words.size()) return std::nullopt;
    auto destination = routeDestination(words[at]);
    if (!destination) return std::nullopt;
    // A second route to the same destination, say with another metric, finds the earlier text here
    // and is appended after a newline.
    current = &table.routes_[*destination];
    if (!current->empty()) *current += "\n";
    *current += line;
  }
  return table;
}

std::optional<std::string> RouteTable::Show(std::string_view subnet) const {
  auto prefix = base::IPPrefix::Parse(subnet);
  if (!prefix || !prefix->Addr().Is4()) return std::nullopt;
  auto it = routes_.find(prefix->Masked());
  return it == routes_.end() ? std::string() : it->second;
}

}  // namespace agent
