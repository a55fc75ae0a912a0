// Counts and parses arbitrary text as a NAT table, as both executors read what the host's save
// tool prints and what the controller sends. Neither reader may crash or hang; every parsed rule
// comes from a counted line, the rules are numbered 1 to n in text order, and they come back
// sorted by external port, then external address.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "agent/protocol/nat_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int64_t counted = protocol::countNATRuleLines(text);
  const std::vector<protocol::NATRule> rules = protocol::parseNATRulesRender(text);
  if (counted < static_cast<std::int64_t>(rules.size())) abort();
  std::set<std::string> ids;
  for (size_t i = 0; i < rules.size(); ++i) {
    const protocol::NATRule& r = rules[i];
    ids.insert(r.id);
    if (!r.enabled || r.name.empty() || !r.node_id.empty() || !r.comment.empty()) abort();
    if (i > 0) {
      const protocol::NATRule& p = rules[i - 1];
      if (p.external_port > r.external_port) abort();
      if (p.external_port == r.external_port && p.external_ip > r.external_ip) abort();
    }
  }
  for (size_t n = 1; n <= rules.size(); ++n) {
    if (!ids.contains("nat_live_" + std::to_string(n))) abort();
  }
  return 0;
}
