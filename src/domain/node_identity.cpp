/*
 * Translates between the spellings of a node's name: the operator's code, the systemd unit name
 * and the node id, and derives companion ids from the last. Codes reach an id by way of the unit
 * name, so both follow one set of word rules. normalizeCode is the exception: it goes from unit
 * name to code directly and does not split at capitals. The two Is functions only test a text and
 * change nothing.
 */
#include "domain/node_identity.h"

#include <vector>

#include "base/strings.h"

namespace domain {
namespace {

constexpr std::string_view kUnitPrefix = "sstp";
constexpr std::string_view kUnitSuffix = ".service";
constexpr std::string_view kNodeIDPrefix = "sstp_";

// Suffixes of a node's companion record ids.
constexpr std::string_view kServiceIDSuffix = ":service";
constexpr std::string_view kRouteIDSuffix = ":route";
constexpr std::string_view kRuntimeIDSuffix = ":runtime";
constexpr std::string_view kMonitorIDSuffix = ":monitor";

// Touches ASCII letters alone, whatever the locale, so bytes of multi-byte characters pass
// unchanged.
char asciiUpperByte(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A node id already in the "sstp_<word>" form, trimmed; empty when it is not.
std::string_view agentFormOf(std::string_view node_id) {
  std::string_view id = base::TrimSpace(node_id);
  // The bare prefix does not count as an id. The result views the caller's text and must not
  // outlive it.
  if (id.size() > kNodeIDPrefix.size() && id.starts_with(kNodeIDPrefix)) return id;
  return {};
}

}  // namespace

std::string normalizeRequestedCode(std::string_view code) {
  // Trimmed before the replacement, or outer blanks would turn into underscores: " Office-North "
  // gives "office_north".
  std::string out = base::TrimSpaceCopy(base::AsciiLower(code));
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

std::string systemdUnitNameFromCode(std::string_view code) {
  // Without this, "sstp_office" would become "sstpSstpOffice.service".
  if (code.starts_with(kNodeIDPrefix)) code.remove_prefix(kNodeIDPrefix.size());
  std::string joined;
  for (std::string piece : base::Split(code, "_")) {
    // Skips the gaps left by doubled or outer underscores, which also keeps piece[0] valid.
    if (piece.empty()) continue;
    piece[0] = asciiUpperByte(piece[0]);
    joined += piece;
  }
  return std::string(kUnitPrefix) + joined + std::string(kUnitSuffix);
}

std::string canonicalNodeIDFromUnitName(std::string_view unit_name) {
  std::string_view rest = base::TrimSpace(unit_name);
  if (rest.ends_with(kUnitSuffix)) rest.remove_suffix(kUnitSuffix.size());
  if (rest.starts_with(kUnitPrefix)) rest.remove_prefix(kUnitPrefix.size());
  if (rest.empty()) return "sstp_unknown";
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A capital opens a new word, except at the start, where it would leave an empty first piece.
    // "OfficeNorth" gives "office_north", while "VPN" gives "v_p_n".
    if (i > 0 && c >= 'A' && c <= 'Z') pieces.emplace_back();
    pieces.back() += c;
  }
  for (std::string& piece : pieces) piece = base::AsciiLower(piece);
  return std::string(kNodeIDPrefix) + base::Join(pieces, "_");
}

// The round trip can lose an underscore: "office_2" becomes "sstpOffice2.service" and then
// "sstp_office2", as a digit opens no word.
std::string canonicalNodeIDFromCode(std::string_view code) {
  return canonicalNodeIDFromUnitName(systemdUnitNameFromCode(code));
}

std::string fallbackUnitNameFromCode(std::string_view code) {
  return systemdUnitNameFromCode(base::TrimSpace(code));
}

// The first usable source wins: a well-formed id, then the unit name, then the code.
std::string canonicalAgentNodeID(std::string_view node_id, std::string_view code,
                                 std::string_view unit_name) {
  if (std::string_view id = agentFormOf(node_id); !id.empty()) return std::string(id);
  std::string_view unit = base::TrimSpace(unit_name);
  if (!unit.empty()) return canonicalNodeIDFromUnitName(unit);
  return canonicalNodeIDFromUnitName(fallbackUnitNameFromCode(code));
}

std::string canonicalLogsNodeID(std::string_view node_id, std::string_view unit_name) {
  if (std::string_view id = agentFormOf(node_id); !id.empty()) return std::string(id);
  return canonicalNodeIDFromUnitName(unit_name);
}

std::string normalizeCode(std::string_view service_name) {
  std::string_view rest = service_name;
  if (rest.ends_with(kUnitSuffix)) rest.remove_suffix(kUnitSuffix.size());
  if (rest.starts_with(kUnitPrefix)) rest.remove_prefix(kUnitPrefix.size());
  while (rest.starts_with('_')) rest.remove_prefix(1);
  while (rest.ends_with('_')) rest.remove_suffix(1);
  std::string code(rest);
  for (char& c : code) {
    if (c == '-' || c == ' ') c = '_';
  }
  // With nothing left, the whole name stands in: "sstp_.service" gives "sstp_sstp_.service".
  if (code.empty()) code = service_name;
  return std::string(kNodeIDPrefix) + base::AsciiLower(code);
}

std::string ServiceID(std::string_view node_id) {
  return std::string(node_id) + std::string(kServiceIDSuffix);
}
std::string RouteID(std::string_view node_id) {
  return std::string(node_id) + std::string(kRouteIDSuffix);
}
std::string RuntimeID(std::string_view node_id) {
  return std::string(node_id) + std::string(kRuntimeIDSuffix);
}
std::string MonitorID(std::string_view node_id) {
  return std::string(node_id) + std::string(kMonitorIDSuffix);
}

bool IsAgentNodeID(std::string_view id) {
  if (id.size() <= kNodeIDPrefix.size() || !id.starts_with(kNodeIDPrefix)) return false;
  for (char c : id.substr(kNodeIDPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsAgentUnitName(std::string_view unit_name) {
  // The length test demands at least one character between the 4 and 8 bytes of prefix and suffix,
  // so "sstp.service" is refused and the subtraction below cannot wrap.
  if (unit_name.size() <= kUnitPrefix.size() + kUnitSuffix.size() ||
      !unit_name.starts_with(kUnitPrefix) || !unit_name.ends_with(kUnitSuffix)) {
    return false;
  }
  std::string_view word = unit_name.substr(
      kUnitPrefix.size(), unit_name.size() - kUnitPrefix.size() - kUnitSuffix.size());
  for (char c : word) {
    if (!isAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace domain
