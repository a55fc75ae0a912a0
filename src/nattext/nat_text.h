// Readers of NAT tables in the text form of the host's save and restore tools, shared by both
// programs: the count of rule lines, and the managed DNAT lines with their parts. Pure; neither
// fails. Each side turns the lines into its own records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nattext {

// One "-A PREROUTING … -j DNAT …" line: its number in text order ("nat_live_<n>"), the trimmed
// line itself, and the values of its -p, -d, --dport and --to-destination options (a number
// that does not read as one is 0).
struct DNATLine {
  std::string id;
  std::string line;
  std::string protocol;
  std::string external_ip;
  std::int64_t external_port = 0;
  std::string destination_ip;
  std::int64_t destination_port = 0;
};

// Lines that, trimmed, are not empty, not "#…", "*…" or ":…", and not exactly "COMMIT".
std::int64_t countRuleLines(std::string_view text);

// The lines that, trimmed, begin with "-A PREROUTING " and contain " DNAT ", numbered in text
// order and returned sorted by external port, then external address.
std::vector<DNATLine> readDNATLines(std::string_view text);

// The line of its input that the packet filter's restore tool blames in its output ("Error
// occurred at line: 3", "line 3 failed"), counted from 1; 0 when it names none.
std::int64_t RestoreFailedLine(std::string_view tool_output);

// How the agent names the line of a render that the restore tool refused, in the error of an
// apply: "render line <n> failed (<the line>)". vpndeck reads the number back to tell which
// rule the line came from; 0 when the text names no line.
std::string RenderLineFailure(std::int64_t line, std::string_view render);
std::int64_t RenderLineFromError(std::string_view error_text);

}  // namespace nattext
