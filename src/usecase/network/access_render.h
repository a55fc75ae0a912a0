// The desired access render and the preview's judgement of a policy: pure functions over the
// policy and the live subnets. The render is for people (the agent builds the same chains from
// the policy and the subnet list); it never holds the passphrase.
#pragma once

#include <string>
#include <vector>

#include "domain/host_records.h"
#include "domain/network_access.h"

namespace usecase::network {

// "# network access policy is disabled\n" for a disabled policy or a blank interface name;
// otherwise the comment header (access mode, managed chains, the access point's settings in
// "wifi_ap" mode) and the filter, mangle and, in "nat" mode, nat sections, one rule per subnet
// plus one "<default-route-iface>" rule per chain in "nat" mode. Lines end with "\n".
std::string renderDesiredAccess(const std::vector<std::string>& allowed_subnets,
                                const domain::NetworkAccessPolicy& policy);

// Enabled with a non-blank interface name; in "wifi_ap" mode also a non-blank SSID, a trimmed
// passphrase of at least 8 bytes and a non-blank subnet.
bool policyReady(const domain::NetworkAccessPolicy& policy);

// The preview's warnings, in order, for an enabled policy only: no interface name, no live
// subnet, no uplink in "nat" mode, and the missing access point settings in "wifi_ap" mode.
std::vector<std::string> previewWarnings(const domain::NetworkAccessPolicy& policy,
                                         const std::vector<std::string>& allowed_subnets,
                                         const std::vector<std::string>& uplinks);

// A live node whose subnet the access may reach: its route is present, or its trimmed,
// lower-cased unit state is "active" or "activating".
bool nodeSubnetEligibleForNetworkAccess(const domain::LiveNode& node);

// The trimmed, non-empty subnets of the eligible nodes, without repeats, in ascending byte
// order. With `prefixes_only` a subnet must also parse as an address prefix.
std::vector<std::string> eligibleSubnets(const std::vector<domain::LiveNode>& nodes,
                                         bool prefixes_only);

}  // namespace usecase::network
