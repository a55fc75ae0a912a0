#include "domain/node_identity.h"

#include <vector>

#include "base/strings.h"
#include "domain/values.h"

namespace domain {
namespace {

constexpr std::string_view kUnitPrefix = "sstp";
constexpr std::string_view kUnitSuffix = ".service";
constexpr std::string_view kNodeIDPrefix = "sstp_";

char AsciiUpperByte(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A node id already in the "sstp_<word>" form, trimmed; empty when it is not.
std::string_view AgentFormOf(std::string_view nodeID) {
  std::string_view id = base::TrimSpace(nodeID);
  if (id.size() > kNodeIDPrefix.size() && id.starts_with(kNodeIDPrefix)) return id;
  return {};
}

}  // namespace

std::string normalizeRequestedCode(std::string_view code) {
  std::string out = base::TrimSpaceCopy(base::AsciiLower(code));
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

std::string systemdUnitNameFromCode(std::string_view code) {
  if (code.starts_with(kNodeIDPrefix)) code.remove_prefix(kNodeIDPrefix.size());
  std::string joined;
  for (std::string piece : base::Split(code, "_")) {
    if (piece.empty()) continue;
    piece[0] = AsciiUpperByte(piece[0]);
    joined += piece;
  }
  return std::string(kUnitPrefix) + joined + std::string(kUnitSuffix);
}

std::string canonicalNodeIDFromUnitName(std::string_view unitName) {
  std::string_view rest = base::TrimSpace(unitName);
  if (rest.ends_with(kUnitSuffix)) rest.remove_suffix(kUnitSuffix.size());
  if (rest.starts_with(kUnitPrefix)) rest.remove_prefix(kUnitPrefix.size());
  if (rest.empty()) return "sstp_unknown";
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (i > 0 && c >= 'A' && c <= 'Z') pieces.emplace_back();
    pieces.back() += c;
  }
  for (std::string& piece : pieces) piece = base::AsciiLower(piece);
  return std::string(kNodeIDPrefix) + base::Join(pieces, "_");
}

std::string canonicalNodeIDFromCode(std::string_view code) {
  return canonicalNodeIDFromUnitName(systemdUnitNameFromCode(code));
}

std::string fallbackUnitNameFromCode(std::string_view code) {
  return systemdUnitNameFromCode(base::TrimSpace(code));
}

std::string canonicalAgentNodeID(std::string_view nodeID, std::string_view code,
                                 std::string_view unitName) {
  if (std::string_view id = AgentFormOf(nodeID); !id.empty()) return std::string(id);
  std::string_view unit = base::TrimSpace(unitName);
  if (!unit.empty()) return canonicalNodeIDFromUnitName(unit);
  return canonicalNodeIDFromUnitName(fallbackUnitNameFromCode(code));
}

std::string canonicalLogsNodeID(std::string_view nodeID, std::string_view unitName) {
  if (std::string_view id = AgentFormOf(nodeID); !id.empty()) return std::string(id);
  return canonicalNodeIDFromUnitName(unitName);
}

std::string ServiceID(std::string_view nodeID) {
  return std::string(nodeID) + std::string(kServiceIDSuffix);
}
std::string RouteID(std::string_view nodeID) {
  return std::string(nodeID) + std::string(kRouteIDSuffix);
}
std::string RuntimeID(std::string_view nodeID) {
  return std::string(nodeID) + std::string(kRuntimeIDSuffix);
}
std::string MonitorID(std::string_view nodeID) {
  return std::string(nodeID) + std::string(kMonitorIDSuffix);
}

bool IsAgentNodeID(std::string_view id) {
  if (id.size() <= kNodeIDPrefix.size() || !id.starts_with(kNodeIDPrefix)) return false;
  for (char c : id.substr(kNodeIDPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsAgentUnitName(std::string_view unitName) {
  if (unitName.size() <= kUnitPrefix.size() + kUnitSuffix.size() ||
      !unitName.starts_with(kUnitPrefix) || !unitName.ends_with(kUnitSuffix)) {
    return false;
  }
  std::string_view word = unitName.substr(
      kUnitPrefix.size(), unitName.size() - kUnitPrefix.size() - kUnitSuffix.size());
  for (char c : word) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace domain
