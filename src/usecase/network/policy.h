// The single network access policy as every reader sees it: its defaults, and the normalized
// form of a stored record. Pure functions; they validate nothing (validation.h does).
#pragma once

#include <string_view>

#include "base/time.h"
#include "domain/network_access.h"

namespace usecase::network {

inline constexpr std::string_view kDefaultWiFiCountry = "US";
inline constexpr std::int64_t kDefaultWiFiChannel = 6;
inline constexpr std::string_view kDefaultWiFiSubnet = "10.77.0.1/24";
inline constexpr std::string_view kDefaultWiFiDHCPStart = "10.77.0.50";
inline constexpr std::string_view kDefaultWiFiDHCPEnd = "10.77.0.200";

// Id "network_access_policy", disabled, no interface, access mode "wired", mode "nat", scope
// "all_live_sstp_routes", the Wi-Fi defaults above, never applied, created and updated at `now`,
// version 0.
domain::NetworkAccessPolicy defaultPolicy(const base::Time& now);

// A stored policy as readers see it: a blank id becomes "network_access_policy"; access mode,
// mode and scope trimmed and lower-cased, empty ones defaulted; interface name, SSID and
// passphrase trimmed; country trimmed and upper-cased ("US" when empty); a channel below 1
// becomes 6; subnet and DHCP range trimmed, empty ones defaulted; zero creation or update times
// become `now`.
domain::NetworkAccessPolicy normalizePolicy(domain::NetworkAccessPolicy policy,
                                            const base::Time& now);

// Whether the trimmed access mode is "wifi_ap" in any letter case.
bool isWiFiAPMode(const domain::NetworkAccessPolicy& policy);

}  // namespace usecase::network
