/*
 * Turns a policy and a subnet list into rule text in the iptables-restore format, and judges
 * whether the policy is complete. eligibleSubnets picks the subnets from the live nodes, and its
 * list then serves both the render and the warnings. The functions share no state, so equal input
 * gives equal text. Modes are compared exactly, so the policy should arrive normalized; the blank
 * tests trim for themselves.
 */
#include "usecase/network/access_render.h"

#include <algorithm>
#include <set>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/values.h"

namespace usecase::network {
namespace {

// Stands in the text where the uplink's name would go, so the render does not depend on which
// interface holds the default route.
constexpr std::string_view kUplink = "<default-route-iface>";
// Starts with a space because it is appended straight to a rule. It matches only packets that open
// a connection, since the segment size is agreed in the SYN packets.
constexpr std::string_view kClampMSS =
    " -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";

}  // namespace

std::string renderDesiredAccess(const std::vector<std::string>& allowed_subnets,
                                const domain::NetworkAccessPolicy& p) {
  if (!p.Enabled || base::TrimSpace(p.InterfaceName).empty()) {
    return "# network access policy is disabled\n";
  }
  const std::string& in = p.InterfaceName;
  const bool nat = p.Mode == domain::kModeNAT;
  std::string out;
  // Writes up to five parts and ends the line; parts left out are empty views and add nothing.
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {},
                     std::string_view d = {}, std::string_view e = {}) {
    out.append(a).append(b).append(c).append(d).append(e).push_back('\n');
  };
  line("# access_mode: ", p.AccessMode);
  line("# managed chains:");
  line("# filter/SSTP_ACCESS_FORWARD");
  line("# mangle/SSTP_ACCESS_MSS");
  if (nat) line("# nat/SSTP_ACCESS_NAT");
  if (p.AccessMode == domain::kAccessWiFiAP) {
    line("# wifi_ap.ssid: ", p.WiFiSSID);
    line("# wifi_ap.country: ", p.WiFiCountry);
    line("# wifi_ap.channel: ", std::to_string(p.WiFiChannel));
    line("# wifi_ap.subnet: ", p.WiFiSubnet);
    line("# wifi_ap.dhcp_range: ", p.WiFiDHCPStart, "-", p.WiFiDHCPEnd);
  }
  line("*filter");
  // A chain has to be declared before a rule can jump to it, so this line precedes the jump from
  // FORWARD. The mangle and nat sections keep the same order.
  line(":SSTP_ACCESS_FORWARD - [0:0]");
  line("-A FORWARD -j SSTP_ACCESS_FORWARD");
  // The accept rules below match only traffic entering from the access interface; replies coming
  // back the other way pass through this one.
  line("-A SSTP_ACCESS_FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
  for (const std::string& s : allowed_subnets)
    line("-A SSTP_ACCESS_FORWARD -i ", in, " -d ", s, " -j ACCEPT");
  if (nat) line("-A SSTP_ACCESS_FORWARD -i ", in, " -o ", kUplink, " -j ACCEPT");
  // Each table section needs its own COMMIT, or the rules above it are not applied.
  line("COMMIT");
  line("*mangle");
  line(":SSTP_ACCESS_MSS - [0:0]");
  line("-A FORWARD -j SSTP_ACCESS_MSS");
  for (const std::string& s : allowed_subnets)
    line("-A SSTP_ACCESS_MSS -i ", in, " -d ", s, kClampMSS);
  if (nat) line("-A SSTP_ACCESS_MSS -i ", in, " -o ", kUplink, kClampMSS);
  line("COMMIT");
  if (nat) {
    line("*nat");
    line(":SSTP_ACCESS_NAT - [0:0]");
    line("-A POSTROUTING -j SSTP_ACCESS_NAT");
    for (const std::string& s : allowed_subnets) {
      line("-A SSTP_ACCESS_NAT -i ", in, " -d ", s, " -j MASQUERADE");
    }
    line("-A SSTP_ACCESS_NAT -i ", in, " -o ", kUplink, " -j MASQUERADE");
    line("COMMIT");
  }
  return out;
}

bool policyReady(const domain::NetworkAccessPolicy& p) {
  if (!p.Enabled || base::TrimSpace(p.InterfaceName).empty()) return false;
  if (p.AccessMode != domain::kAccessWiFiAP) return true;
  // The passphrase length is counted in bytes after trimming, so seven characters padded with
  // spaces are still too short.
  return !base::TrimSpace(p.WiFiSSID).empty() && base::TrimSpace(p.WiFiPSK).size() >= 8 &&
         !base::TrimSpace(p.WiFiSubnet).empty();
}

std::vector<std::string> previewWarnings(const domain::NetworkAccessPolicy& p,
                                         const std::vector<std::string>& allowed_subnets,
                                         const std::vector<std::string>& uplinks) {
  std::vector<std::string> w;
  if (!p.Enabled) return w;
  if (base::TrimSpace(p.InterfaceName).empty()) {
    w.emplace_back("policy enabled but interface_name is empty");
  }
  if (allowed_subnets.empty()) w.emplace_back("no live sstp routes detected");
  // Only "nat" mode has rules that leave through an uplink, so other modes do not miss one.
  if (p.Mode == domain::kModeNAT && uplinks.empty()) {
    w.emplace_back("no default-route uplink interfaces detected");
  }
  if (p.AccessMode == domain::kAccessWiFiAP) {
    if (base::TrimSpace(p.WiFiSSID).empty()) w.emplace_back("wifi_ap mode requires wifi_ssid");
    if (base::TrimSpace(p.WiFiPSK).size() < 8) {
      w.emplace_back("wifi_ap mode requires wifi_psk with at least 8 characters");
    }
    if (base::TrimSpace(p.WiFiSubnet).empty()) w.emplace_back("wifi_ap mode requires wifi_subnet");
  }
  return w;
}

bool nodeSubnetEligibleForNetworkAccess(const domain::LiveNode& node) {
  // A present route is enough whatever the unit state says; the state decides only when the route
  // is absent, for instance while the unit is still starting.
  if (node.RoutePresentActual) return true;
  std::string state = base::AsciiLower(base::TrimSpace(node.SystemdState));
  return state == domain::kSystemdActive || state == domain::kSystemdActivating;
}

std::vector<std::string> eligibleSubnets(const std::vector<domain::LiveNode>& nodes,
                                         bool prefixes_only) {
  std::set<std::string> subnets;
  for (const domain::LiveNode& node : nodes) {
    if (!nodeSubnetEligibleForNetworkAccess(node)) continue;
    std::string subnet = base::TrimSpaceCopy(node.RemoteSubnet);
    if (subnet.empty() || (prefixes_only && !base::IPPrefix::Parse(subnet))) continue;
    subnets.insert(std::move(subnet));
  }
  return {subnets.begin(), subnets.end()};
}

}  // namespace usecase::network
