/*
 * Checks node ids, unit names and route values by plain character scans, and derives a node id
 * from a unit name. The yes-or-no tests do the work, and the validate functions turn a no into a
 * failed Status, which validateNodeMutationPayload passes on at the first failure.
 * nodeIDFromUnitName stands apart and calls none of them.
 */
#include "agent/system/node_identifiers.h"

#include "base/strings.h"

namespace agent {

namespace {

bool isLowerDigitOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isUnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

template <class Pred>
bool allOf(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

bool isNodeID(std::string_view node_id) {
  constexpr std::string_view kPrefix = "sstp_";
  // allOf accepts an empty text, so the bare prefix "sstp_" has to be refused here.
  if (!node_id.starts_with(kPrefix) || node_id.size() == kPrefix.size()) return false;
  return allOf(node_id.substr(kPrefix.size()), isLowerDigitOrUnderscore);
}

bool isUnitName(std::string_view unit_name) {
  constexpr std::string_view kPrefix = "sstp";
  constexpr std::string_view kSuffix = ".service";
  // At least one character must stand between prefix and suffix, so "sstp.service" (12 characters)
  // fails. The test also keeps the length subtraction below from wrapping around.
  if (unit_name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!unit_name.starts_with(kPrefix) || !unit_name.ends_with(kSuffix)) return false;
  std::string_view middle =
      unit_name.substr(kPrefix.size(), unit_name.size() - kPrefix.size() - kSuffix.size());
  return allOf(middle, isUnitNameChar);
}

base::Status validateNodeID(std::string_view node_id) {
  if (!isNodeID(node_id)) return base::Fail("invalid node_id");
  return base::Ok();
}

base::Status validateUnitName(std::string_view unit_name) {
  if (!isUnitName(unit_name)) return base::Fail("invalid unit_name");
  return base::Ok();
}

base::Status validateNodeMutationPayload(std::string_view node_id, std::string_view unit_name) {
  RETURN_IF_ERROR(validateNodeID(node_id));
  return validateUnitName(unit_name);
}

// Works on decoded characters, not bytes: a C1 control takes two bytes in UTF-8, and its second
// byte also occurs inside ordinary letters. DecodeUtf8 moves pos forward, which ends the loop.
bool hasControlCharacter(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = base::DecodeUtf8(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0x2028 || cp == 0x2029) return true;  // line and paragraph separators
  }
  return false;
}

base::Status validateNodeRoute(const protocol::NodeRoute& route) {
  auto one_word = [](std::string_view v) {
    size_t pos = 0;
    while (pos < v.size()) {
      if (base::IsUnicodeSpace(base::DecodeUtf8(v, pos))) return false;
    }
    return !hasControlCharacter(v);
  };
  if (!one_word(route.remote_subnet)) return base::Fail("invalid route remote_subnet");
  if (!one_word(route.remote_gateway)) return base::Fail("invalid route remote_gateway");
  return base::Ok();
}

std::string nodeIDFromUnitName(std::string_view unit_name) {
  std::string_view rest = unit_name;
  if (rest.ends_with(".service")) rest.remove_suffix(std::string_view(".service").size());
  if (rest.starts_with("sstp")) rest.remove_prefix(4);
  if (rest.empty()) return "sstp_unknown";
  std::string id = "sstp_";
  std::string part;
  bool first_part = true;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A capital closes the part before it, so "OfficeMain" gives "office" and then "main". Each
    // capital in a run starts its own part: "OfficeVPN" ends as "sstp_office_v_p_n".
    if (i > 0 && c >= 'A' && c <= 'Z' && !part.empty()) {
      if (!first_part) id += '_';
      id += base::AsciiLower(part);
      first_part = false;
      part.clear();
    }
    part += c;
  }
  // The last part has no capital after it to close it, so it is added here.
  if (!first_part) id += '_';
  id += base::AsciiLower(part);
  return id;
}

bool isReservedManagedUnit(std::string_view unit_name) {
  std::string_view name = base::TrimSpace(unit_name);
  return name == "hostkeep.service" || name == "vpndeck.service" || name == "tunwatch.service";
}

}  // namespace agent
