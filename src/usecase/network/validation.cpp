/*
 * Decides whether a network access policy may be accepted, stopping at the first broken rule and
 * returning that rule's text. validatePolicy first runs the rules that tie fields together, then
 * the checks of single fields, which share no state. The access point's range rules parse the
 * addresses a second time, so they depend on the format checks just before them. Length limits
 * count bytes, while forbidden characters are looked for in decoded code points.
 */
#include "usecase/network/validation.h"

#include <string>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/values.h"

namespace usecase::network {
namespace {

// Callers pass the field's name and the rule, not the refused value, which keeps the passphrase
// out of the error text.
base::Unexpected refuse(std::string_view field, std::string_view what) {
  return base::Fail(std::string(field) + " " + std::string(what));
}

// Takes a decoded code point, not a byte: "À" is stored as C3 80, and its second byte would fall
// in the C1 range although the character itself, U+00C0, is allowed.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The checks of an enabled access point, in their fixed order.
base::Status validateWiFiAP(const domain::NetworkAccessPolicy& p) {
  if (p.WiFiSSID.empty()) return base::Fail("wifi_ssid is required when access_mode is wifi_ap");
  // The lower bound applies here alone; a wired or disabled policy may have an empty passphrase,
  // since checkConfigLine sets just an upper bound.
  if (p.WiFiPSK.size() < kMinPSKBytes) {
    return base::Fail("wifi_psk must be at least 8 characters when access_mode is wifi_ap");
  }
  if (p.WiFiChannel < 1 || p.WiFiChannel > 13) {
    return base::Fail("wifi_channel must be in range 1..13");
  }
  RETURN_IF_ERROR(checkIPv4CIDR("wifi_subnet", p.WiFiSubnet));
  RETURN_IF_ERROR(checkIPv4Address("wifi_dhcp_start", p.WiFiDHCPStart));
  RETURN_IF_ERROR(checkIPv4Address("wifi_dhcp_end", p.WiFiDHCPEnd));
  // These dereferences are valid because the three checks above have already parsed the same
  // texts.
  base::IPPrefix subnet = *base::IPPrefix::Parse(p.WiFiSubnet);
  base::IPAddr start = *base::IPAddr::Parse(p.WiFiDHCPStart);
  base::IPAddr end = *base::IPAddr::Parse(p.WiFiDHCPEnd);
  if (!subnet.Contains(start) || !subnet.Contains(end)) {
    return base::Fail("wifi dhcp range must be inside wifi_subnet");
  }
  // Equal ends pass and give a range of one address.
  if (end < start) return base::Fail("wifi_dhcp_start must be less than or equal to wifi_dhcp_end");
  return base::Ok();
}

}  // namespace

base::Status validatePolicy(const domain::NetworkAccessPolicy& p) {
  if (p.Enabled && p.InterfaceName.empty()) {
    return base::Fail("interface_name is required when policy is enabled");
  }
  if (p.AccessMode != domain::kAccessWired && p.AccessMode != domain::kAccessWiFiAP) {
    return base::Fail("unsupported access_mode: " + p.AccessMode);
  }
  if (p.Mode != domain::kModeNAT && p.Mode != domain::kModeRouted) {
    return base::Fail("unsupported mode: " + p.Mode);
  }
  if (p.Scope != domain::kScopeAllLiveSSTPRoutes) {
    return base::Fail("unsupported scope: " + p.Scope);
  }
  if (p.Enabled && p.AccessMode == domain::kAccessWiFiAP) RETURN_IF_ERROR(validateWiFiAP(p));

  // From here on an empty name, SSID or passphrase passes, but the country, subnet and both
  // addresses must be valid even in a wired or disabled policy.
  RETURN_IF_ERROR(checkInterfaceName(p.InterfaceName));
  RETURN_IF_ERROR(checkConfigLine("wifi_ssid", p.WiFiSSID, kMaxSSIDBytes));
  RETURN_IF_ERROR(checkConfigLine("wifi_psk", p.WiFiPSK, kMaxPSKBytes));
  RETURN_IF_ERROR(checkCountry(p.WiFiCountry));
  RETURN_IF_ERROR(checkIPv4CIDR("wifi_subnet", p.WiFiSubnet));
  RETURN_IF_ERROR(checkIPv4Address("wifi_dhcp_start", p.WiFiDHCPStart));
  return checkIPv4Address("wifi_dhcp_end", p.WiFiDHCPEnd);
}

base::Status checkInterfaceName(std::string_view name) {
  if (name.size() > kMaxInterfaceNameBytes) {
    return refuse("interface_name",
                  "must be at most " + std::to_string(kMaxInterfaceNameBytes) + " bytes");
  }
  if (name == "." || name == "..") return refuse("interface_name", "must not be \".\" or \"..\"");
  size_t pos = 0;
  while (pos < name.size()) {
    // DecodeUtf8 moves pos past the character it read; the loop has no step of its own.
    char32_t cp = base::DecodeUtf8(name, pos);
    if (cp == U'/' || cp == U':' || base::IsUnicodeSpace(cp) || isControl(cp)) {
      return refuse("interface_name",
                    "must not hold \"/\", \":\", white space or control characters");
    }
  }
  return base::Ok();
}

base::Status checkConfigLine(std::string_view field, std::string_view value, size_t max_bytes) {
  if (value.size() > max_bytes) {
    return refuse(field, "must be at most " + std::to_string(max_bytes) + " bytes");
  }
  size_t pos = 0;
  while (pos < value.size()) {
    if (isControl(base::DecodeUtf8(value, pos))) {
      return refuse(field, "must not hold line breaks or other control characters");
    }
  }
  return base::Ok();
}

base::Status checkCountry(std::string_view country) {
  // Starting from the length refuses "USA" whatever its letters; "us" then fails the range test.
  bool letters = country.size() == 2;
  for (char c : country) letters = letters && c >= 'A' && c <= 'Z';
  if (!letters) return refuse("wifi_country", "must be two letters such as US");
  return base::Ok();
}

base::Status checkIPv4CIDR(std::string_view field, std::string_view value) {
  auto prefix = base::IPPrefix::Parse(value);
  if (!prefix || !prefix->Addr().Is4()) return refuse(field, "must be valid IPv4 CIDR");
  return base::Ok();
}

base::Status checkIPv4Address(std::string_view field, std::string_view value) {
  auto addr = base::IPAddr::Parse(value);
  if (!addr || !addr->Is4()) return refuse(field, "must be valid IPv4 address");
  return base::Ok();
}

}  // namespace usecase::network
