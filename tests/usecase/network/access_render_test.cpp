// The desired access render in each of its forms, the preview's warnings and readiness, and the
// live subnets an apply may reach, as tables with exact texts.
#include "usecase/network/access_render.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "usecase/network/policy.h"

namespace usecase::network {
namespace {

// Stamps created_at and updated_at of the default policies built here. Neither time shows up in a
// render or a warning, so a fixed instant just keeps the inputs equal on each run.
const base::Time kNow = base::Time::FromUnix(1718000000);

domain::NetworkAccessPolicy enabled(std::string mode, std::string access_mode = "wired") {
  domain::NetworkAccessPolicy p = defaultPolicy(kNow);
  p.Enabled = true;
  // The interface follows the access mode, so this must run before access_mode is moved into the
  // policy below: a moved-from string could no longer be compared with "wifi_ap".
  p.InterfaceName = access_mode == "wifi_ap" ? "wlan0" : "eth1";
  p.Mode = std::move(mode);
  p.AccessMode = std::move(access_mode);
  return p;
}

// "10.10" comes before "10.9" in byte order but after it in numeric order. The renders keep just
// this order, so sorting by address value would break the exact texts.
const std::vector<std::string> kTwo = {"10.10.0.0/16", "10.9.0.0/24"};

TEST(RenderDesiredAccessTest, Disabled) {
  domain::NetworkAccessPolicy off = enabled("nat");
  off.Enabled = false;
  domain::NetworkAccessPolicy blank = enabled("nat");
  // Blank rather than empty: the name has to be trimmed before the render decides that there is no
  // interface to write rules for.
  blank.InterfaceName = "  ";
  // Subnets are passed in all three cases, so the one-line answer shows that the policy alone
  // decides it and that no chain header is left over.
  for (const auto& p : {off, blank, defaultPolicy(kNow)}) {
    EXPECT_EQ(renderDesiredAccess(kTwo, p), "# network access policy is disabled\n");
  }
}

TEST(RenderDesiredAccessTest, Routed) {
  // Each subnet yields one accept rule and one MSS clamp, both tied to packets entering on eth1.
  // Replies enter on the other side and miss those rules, so the conntrack rule is what lets them
  // back through. The header names two chains only, as routed mode has no nat table.
  EXPECT_EQ(renderDesiredAccess(kTwo, enabled("routed")),
            "# access_mode: wired\n"
            "# managed chains:\n"
            "# filter/SSTP_ACCESS_FORWARD\n"
            "# mangle/SSTP_ACCESS_MSS\n"
            "*filter\n"
            ":SSTP_ACCESS_FORWARD - [0:0]\n"
            "-A FORWARD -j SSTP_ACCESS_FORWARD\n"
            "-A SSTP_ACCESS_FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
            "-A SSTP_ACCESS_FORWARD -i eth1 -d 10.10.0.0/16 -j ACCEPT\n"
            "-A SSTP_ACCESS_FORWARD -i eth1 -d 10.9.0.0/24 -j ACCEPT\n"
            "COMMIT\n"
            "*mangle\n"
            ":SSTP_ACCESS_MSS - [0:0]\n"
            "-A FORWARD -j SSTP_ACCESS_MSS\n"
            "-A SSTP_ACCESS_MSS -i eth1 -d 10.10.0.0/16 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
            "--clamp-mss-to-pmtu\n"
            "-A SSTP_ACCESS_MSS -i eth1 -d 10.9.0.0/24 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
            "--clamp-mss-to-pmtu\n"
            "COMMIT\n");
}

TEST(RenderDesiredAccessTest, NAT) {
  // Compared with routed mode, filter and mangle each gain a rule for traffic leaving by the
  // default route. The function receives subnets and a policy but no uplink name, so the text
  // carries the placeholder <default-route-iface> instead of a real interface.
  EXPECT_EQ(renderDesiredAccess({"10.9.0.0/24"}, enabled("nat")),
            "# access_mode: wired\n"
            "# managed chains:\n"
            "# filter/SSTP_ACCESS_FORWARD\n"
            "# mangle/SSTP_ACCESS_MSS\n"
            "# nat/SSTP_ACCESS_NAT\n"
            "*filter\n"
            ":SSTP_ACCESS_FORWARD - [0:0]\n"
            "-A FORWARD -j SSTP_ACCESS_FORWARD\n"
            "-A SSTP_ACCESS_FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
            "-A SSTP_ACCESS_FORWARD -i eth1 -d 10.9.0.0/24 -j ACCEPT\n"
            "-A SSTP_ACCESS_FORWARD -i eth1 -o <default-route-iface> -j ACCEPT\n"
            "COMMIT\n"
            "*mangle\n"
            ":SSTP_ACCESS_MSS - [0:0]\n"
            "-A FORWARD -j SSTP_ACCESS_MSS\n"
            "-A SSTP_ACCESS_MSS -i eth1 -d 10.9.0.0/24 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
            "--clamp-mss-to-pmtu\n"
            "-A SSTP_ACCESS_MSS -i eth1 -o <default-route-iface> -p tcp --tcp-flags SYN,RST SYN "
            "-j TCPMSS --clamp-mss-to-pmtu\n"
            "COMMIT\n"
            "*nat\n"
            ":SSTP_ACCESS_NAT - [0:0]\n"
            "-A POSTROUTING -j SSTP_ACCESS_NAT\n"
            "-A SSTP_ACCESS_NAT -i eth1 -d 10.9.0.0/24 -j MASQUERADE\n"
            "-A SSTP_ACCESS_NAT -i eth1 -o <default-route-iface> -j MASQUERADE\n"
            "COMMIT\n");
}

TEST(RenderDesiredAccessTest, AccessPointWithoutSubnetsNeverShowsThePassphrase) {
  domain::NetworkAccessPolicy p = enabled("routed", "wifi_ap");
  p.WiFiSSID = "Office <AP>";
  p.WiFiPSK = "correct horse battery";
  p.WiFiChannel = 11;
  // Without subnets the chains and their jumps still appear; only the per-subnet lines drop out.
  // Country, subnet and DHCP range are not set above and come from defaultPolicy through
  // enabled(). The SSID is printed as it is, angle brackets unescaped.
  std::string render = renderDesiredAccess({}, p);
  EXPECT_EQ(render,
            "# access_mode: wifi_ap\n"
            "# managed chains:\n"
            "# filter/SSTP_ACCESS_FORWARD\n"
            "# mangle/SSTP_ACCESS_MSS\n"
            "# wifi_ap.ssid: Office <AP>\n"
            "# wifi_ap.country: US\n"
            "# wifi_ap.channel: 11\n"
            "# wifi_ap.subnet: 10.77.0.1/24\n"
            "# wifi_ap.dhcp_range: 10.77.0.50-10.77.0.200\n"
            "*filter\n"
            ":SSTP_ACCESS_FORWARD - [0:0]\n"
            "-A FORWARD -j SSTP_ACCESS_FORWARD\n"
            "-A SSTP_ACCESS_FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
            "COMMIT\n"
            "*mangle\n"
            ":SSTP_ACCESS_MSS - [0:0]\n"
            "-A FORWARD -j SSTP_ACCESS_MSS\n"
            "COMMIT\n");
  // Searches for a fragment, so a shortened passphrase would be caught too, and the rule still
  // holds if someone later edits the expected text above.
  EXPECT_EQ(render.find("correct horse"), std::string::npos);
}

TEST(PreviewWarningsTest, InOrderForEnabledPoliciesOnly) {
  using P = domain::NetworkAccessPolicy;
  P blank_ap = enabled("nat", "wifi_ap");
  blank_ap.InterfaceName = "";
  blank_ap.WiFiSubnet = " ";
  // Nine characters as typed but seven once trimmed, one short of the minimum of 8. Counting the
  // raw string would lose the passphrase warning.
  blank_ap.WiFiPSK = " 1234567 ";
  P ready_ap = enabled("routed", "wifi_ap");
  ready_ap.WiFiSSID = "Office";
  ready_ap.WiFiPSK = "12345678";
  // Copied after the fields above were blanked, so it has the same gaps and differs from blank_ap
  // in Enabled alone.
  P disabled_ap = blank_ap;
  disabled_ap.Enabled = false;
  struct Case {
    std::string name;
    P policy;
    std::vector<std::string> subnets, uplinks;
    std::vector<std::string> want;
    // Readiness is not the same as having no warnings. The disabled policy warns of nothing yet is
    // not ready, while NAT without an uplink warns and is ready: missing routes and uplinks are
    // live state, which policyReady is not even given.
    bool ready;
  } cases[] = {
      {"everything missing",
       blank_ap,
       {},
       {},
       {"policy enabled but interface_name is empty", "no live sstp routes detected",
        "no default-route uplink interfaces detected", "wifi_ap mode requires wifi_ssid",
        "wifi_ap mode requires wifi_psk with at least 8 characters",
        "wifi_ap mode requires wifi_subnet"},
       false},
      {"disabled warns nothing", disabled_ap, {}, {}, {}, false},
      {"routed needs no uplink", enabled("routed"), {}, {}, {"no live sstp routes detected"}, true},
      {"nat without uplink",
       enabled("nat"),
       {"10.1.0.0/24"},
       {},
       {"no default-route uplink interfaces detected"},
       true},
      {"nat complete", enabled("nat"), {"10.1.0.0/24"}, {"eth0"}, {}, true},
      {"ready access point", ready_ap, {"10.1.0.0/24"}, {}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(previewWarnings(c.policy, c.subnets, c.uplinks), c.want) << c.name;
    EXPECT_EQ(policyReady(c.policy), c.ready) << c.name;
  }
}

domain::LiveNode liveNode(std::string state, std::string subnet, bool route) {
  // Id and unit are the same for each node, so the sorting and the dropping of repeats can only
  // come from the subnet.
  return {.NodeID = "sstp_x",
          .UnitName = "sstpX.service",
          .SystemdState = std::move(state),
          .RemoteSubnet = std::move(subnet),
          .RoutePresentActual = route};
}

TEST(EligibleSubnetsTest, LiveTunnelsOnlySortedWithoutRepeats) {
  std::vector<domain::LiveNode> live = {
      liveNode("inactive", "10.2.0.0/24", true),  // route present
      liveNode(" Activating ", "10.1.0.0/24", false),
      liveNode("failed", "10.3.0.0/24", false),    // neither up nor routed
      liveNode("active", " 10.2.0.0/24 ", false),  // a repeat once trimmed
      liveNode("active", "10.10.0.0/16", false),   // byte order puts it before 10.2
      liveNode("active", "", true),                // no subnet
      liveNode("active", "office lan", true),      // not a prefix
  };
  // A node counts when its state, trimmed and case-folded, is active or activating, or when its
  // route is present. The order is by bytes: "10.1." precedes "10.10" because '.' sorts below '0',
  // and "10.10" precedes "10.2" because '1' sorts below '2'.
  EXPECT_EQ(eligibleSubnets(live, true),
            (std::vector<std::string>{"10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}));
  // The apply sends what the tunnels report; the agent drops what is no prefix.
  EXPECT_EQ(eligibleSubnets(live, false),
            (std::vector<std::string>{"10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24", "office lan"}));
}

}  // namespace
}  // namespace usecase::network
