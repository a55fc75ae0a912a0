// Merges arbitrary text into an arbitrary existing unit, as the agent does with the controller's
// render and a unit it finds on the host. The input is split at its first three zero bytes into
// the existing unit, the desired unit, the route's subnet and its gateway; routes the agent would
// refuse are skipped. The merge may not crash or hang, and its result is either empty or trimmed
// text ending in exactly one newline.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/system/node_identifiers.h"
#include "agent/system/unit_file.h"
#include "base/strings.h"

namespace {

std::string_view next(std::string_view& rest) {
  size_t zero = rest.find('\0');
  std::string_view piece = rest.substr(0, zero);
  rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view existing = next(rest);
  std::string_view desired = next(rest);
  protocol::NodeRoute route{std::string(next(rest)), std::string(next(rest))};
  if (!agent::validateNodeRoute(route)) return 0;
  const std::string merged = agent::mergeUnitRender(existing, desired, route);
  if (!merged.empty()) {
    if (base::TrimSpaceCopy(merged) + "\n" != merged) abort();
  }
  (void)agent::parseManagedNodeMetadata(merged);
  return 0;
}
