// What the policy update accepts, checked on the whole next policy (input merged with the
// stored passphrase and the defaults) before anything is written. Each check returns a plain
// error whose text names the field; none quotes the passphrase.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "domain/network_access.h"

namespace usecase::network {

// Bounds of the texts that reach the host as arguments or as lines of the access point's
// configuration: a Linux interface name (IFNAMSIZ less its terminating zero), an 802.11 SSID,
// and a WPA passphrase.
inline constexpr size_t kMaxInterfaceNameBytes = 15;
inline constexpr size_t kMaxSSIDBytes = 32;
inline constexpr size_t kMinPSKBytes = 8;
inline constexpr size_t kMaxPSKBytes = 63;

// The policy's own rules, in this order, stopping at the first failure:
//   "interface_name is required when policy is enabled";
//   "unsupported access_mode: <value>", "unsupported mode: <value>", "unsupported scope: <value>";
//   only when enabled with access mode "wifi_ap": "wifi_ssid is required when access_mode is
//   wifi_ap", "wifi_psk must be at least 8 characters when access_mode is wifi_ap",
//   "wifi_channel must be in range 1..13", "wifi_subnet must be valid IPv4 CIDR",
//   "wifi_dhcp_start must be valid IPv4 address", "wifi_dhcp_end must be valid IPv4 address",
//   "wifi dhcp range must be inside wifi_subnet", "wifi_dhcp_start must be less than or equal
//   to wifi_dhcp_end";
// then the field limits below, whatever the mode, since every one of these values is sent to the
// host and written into its files.
base::Status validatePolicy(const domain::NetworkAccessPolicy& policy);

// A Linux interface name, when given: at most 15 bytes, not "." or "..", without "/", ":",
// white space or control characters.
base::Status checkInterfaceName(std::string_view name);
// Texts that become one line of a configuration file: no line break or other control character
// (C0, DEL, C1), and at most `max_bytes` bytes.
base::Status checkConfigLine(std::string_view field, std::string_view value, size_t max_bytes);
// Two ASCII letters (already upper-cased by the update).
base::Status checkCountry(std::string_view country);
// An IPv4 address with prefix length; an IPv4 address.
base::Status checkIPv4CIDR(std::string_view field, std::string_view value);
base::Status checkIPv4Address(std::string_view field, std::string_view value);

}  // namespace usecase::network
