// Readers of NAT tables in the text form of the host's save and restore tools: the count of rule
// lines, and the parse of the managed DNAT lines into wire records. Pure; neither fails.
#pragma once

#include <string_view>
#include <vector>

#include "agent/protocol/records.h"
#include "nattext/nat_text.h"

namespace protocol {

// Lines that, trimmed, are not empty, not "#…", "*…" or ":…", and not exactly "COMMIT".
std::int64_t countNATRuleLines(std::string_view text);

// The lines that, trimmed, begin with "-A PREROUTING " and contain " DNAT ", as rules numbered
// "nat_live_<n>" in text order, returned sorted by external port, then external address.
std::vector<NATRule> parseNATRulesRender(std::string_view text);

// The restore tool's blamed line and how an apply's error names it (nattext/nat_text.h).
using nattext::RenderLineFailure;
using nattext::RenderLineFromError;
using nattext::RestoreFailedLine;

}  // namespace protocol
