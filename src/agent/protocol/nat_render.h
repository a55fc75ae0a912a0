// Readers of NAT tables in the text form of the host's save and restore tools: the count of rule
// lines, and the parse of the managed DNAT lines into wire records. Pure; neither fails.
#pragma once

#include <string_view>
#include <vector>

#include "agent/protocol/records.h"

namespace protocol {

// Lines that, trimmed, are not empty, not "#…", "*…" or ":…", and not exactly "COMMIT".
std::int64_t countNATRuleLines(std::string_view text);

// The lines that, trimmed, begin with "-A PREROUTING " and contain " DNAT ", as rules numbered
// "nat_live_<n>" in text order, returned sorted by external port, then external address.
std::vector<NATRule> parseNATRulesRender(std::string_view text);

// The line of its input that the packet filter's restore tool blames in its output ("Error
// occurred at line: 3", "line 3 failed"), counted from 1; 0 when it names none.
std::int64_t RestoreFailedLine(std::string_view tool_output);

// How the agent names the line of a render that the restore tool refused, in the error of an
// apply: "render line <n> failed (<the line>)". The controller reads the number back to tell
// which rule the line came from; 0 when the text names no line.
std::string RenderLineFailure(std::int64_t line, std::string_view render);
std::int64_t RenderLineFromError(std::string_view error_text);

}  // namespace protocol
