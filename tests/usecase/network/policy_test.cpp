// The policy's defaults, its normalized form, the update's merge and every validation message,
// as tables of cases.
#include "usecase/network/policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_codec.h"
#include "usecase/network/command_service.h"
#include "usecase/network/validation.h"

namespace usecase::network {
namespace {

// The instant reads 2024-06-10T06:13:20Z in the expected texts below, without a fraction since it
// is built from whole seconds.
const base::Time kNow = base::Time::FromUnix(1718000000);

TEST(PolicyTest, DefaultPolicy) {
  // Pins the key names and their order as well as the values. Version 0 marks a policy that was
  // never saved and is the number a first update has to send. The default is off, with no
  // interface, so it needs no passphrase or SSID to be valid.
  EXPECT_EQ(base::json::Encode(defaultPolicy(kNow)),
            R"({"id":"network_access_policy","enabled":false,"interface_name":"",)"
            R"("access_mode":"wired","mode":"nat","scope":"all_live_sstp_routes",)"
            R"("wifi_country":"US","wifi_channel":6,"wifi_subnet":"10.77.0.1/24",)"
            R"("wifi_dhcp_start":"10.77.0.50","wifi_dhcp_end":"10.77.0.200",)"
            R"("created_at":"2024-06-10T06:13:20Z","updated_at":"2024-06-10T06:13:20Z",)"
            R"("version":0})");
}

TEST(PolicyTest, NormalizeFillsTrimsAndFoldsButDoesNotValidate) {
  domain::NetworkAccessPolicy stored;
  // A blank id is treated like a missing one and replaced by the fixed id of the policy record.
  stored.ID = " ";
  stored.Enabled = true;
  stored.InterfaceName = " wlan0 ";
  stored.AccessMode = " WiFi_AP ";
  stored.Mode = "";
  // Folded to "bogus" and kept. Refusing an unknown scope is left to validatePolicy, which can
  // then name the value in its message.
  stored.Scope = "Bogus";
  stored.WiFiSSID = " Office ";
  stored.WiFiPSK = " secret-pass ";
  stored.WiFiCountry = " de ";
  // A negative channel is replaced by the default 6 rather than reported, so normalizing can hide
  // a bad number that validatePolicy would refuse.
  stored.WiFiChannel = -3;
  stored.WiFiSubnet = " 10.9.0.1/24 ";
  stored.WiFiDHCPEnd = "not an address";
  stored.LastAppliedAt = kNow.Add(-std::chrono::hours(1));
  // Times that are set are kept, and only the missing CreatedAt is filled with the given now. That
  // is why created_at reads 06:13:20 in the expected text, two hours later than updated_at.
  stored.UpdatedAt = kNow.Add(-std::chrono::hours(2));
  stored.Version = 7;
  // The encoded record includes the trimmed passphrase under wifi_psk, so this JSON is the stored
  // form and shows the secret in clear text.
  EXPECT_EQ(base::json::Encode(normalizePolicy(stored, kNow)),
            R"({"id":"network_access_policy","enabled":true,"interface_name":"wlan0",)"
            R"("access_mode":"wifi_ap","mode":"nat","scope":"bogus","wifi_ssid":"Office",)"
            R"("wifi_psk":"secret-pass","wifi_country":"DE","wifi_channel":6,)"
            R"("wifi_subnet":"10.9.0.1/24","wifi_dhcp_start":"10.77.0.50",)"
            R"("wifi_dhcp_end":"not an address","last_applied_at":"2024-06-10T05:13:20Z",)"
            R"("created_at":"2024-06-10T06:13:20Z","updated_at":"2024-06-10T04:13:20Z",)"
            R"("version":7})");
}

// A valid enabled access point; each case changes what it tests.
domain::NetworkAccessPolicy accessPoint() {
  domain::NetworkAccessPolicy p = defaultPolicy(kNow);
  p.Enabled = true;
  p.InterfaceName = "wlan0";
  p.AccessMode = "wifi_ap";
  p.WiFiSSID = "Office";
  p.WiFiPSK = "correct horse";
  return p;
}

TEST(ValidationTest, EveryMessage) {
  using P = domain::NetworkAccessPolicy;
  // The policies go to validatePolicy directly, without being normalized, so channel 0 reaches the
  // range check here. Limits are tried on both sides: an interface name of 15 bytes passes and one
  // of 16 fails, and likewise 32 and 33 for the SSID, 63 and 64 for the passphrase. The SSID limit
  // counts bytes: "é" takes two in UTF-8, so 17 of them make 34 and are refused.
  struct Case {
    std::string name;
    std::function<void(P&)> change;
    std::string want;  // "" = accepted
  } cases[] = {
      {"valid access point", [](P&) {}, ""},
      {"enabled without interface", [](P& p) { p.InterfaceName = ""; },
       "interface_name is required when policy is enabled"},
      {"disabled without interface", [](P& p) { p.Enabled = false, p.InterfaceName = ""; }, ""},
      {"access mode", [](P& p) { p.AccessMode = "bridge"; }, "unsupported access_mode: bridge"},
      {"mode", [](P& p) { p.Mode = "masq"; }, "unsupported mode: masq"},
      {"scope", [](P& p) { p.Scope = "some"; }, "unsupported scope: some"},
      {"no ssid", [](P& p) { p.WiFiSSID = ""; },
       "wifi_ssid is required when access_mode is wifi_ap"},
      {"short psk", [](P& p) { p.WiFiPSK = "1234567"; },
       "wifi_psk must be at least 8 characters when access_mode is wifi_ap"},
      {"psk of 8", [](P& p) { p.WiFiPSK = "12345678"; }, ""},
      {"channel 0", [](P& p) { p.WiFiChannel = 0; }, "wifi_channel must be in range 1..13"},
      {"channel 14", [](P& p) { p.WiFiChannel = 14; }, "wifi_channel must be in range 1..13"},
      {"channel 13", [](P& p) { p.WiFiChannel = 13; }, ""},
      {"subnet without prefix", [](P& p) { p.WiFiSubnet = "10.77.0.1"; },
       "wifi_subnet must be valid IPv4 CIDR"},
      {"ipv6 subnet", [](P& p) { p.WiFiSubnet = "fd00::1/64"; },
       "wifi_subnet must be valid IPv4 CIDR"},
      {"start", [](P& p) { p.WiFiDHCPStart = "10.77.0"; },
       "wifi_dhcp_start must be valid IPv4 address"},
      {"ipv6 end", [](P& p) { p.WiFiDHCPEnd = "fd00::9"; },
       "wifi_dhcp_end must be valid IPv4 address"},
      {"start outside", [](P& p) { p.WiFiDHCPStart = "10.78.0.5"; },
       "wifi dhcp range must be inside wifi_subnet"},
      {"end outside", [](P& p) { p.WiFiDHCPEnd = "10.77.1.5"; },
       "wifi dhcp range must be inside wifi_subnet"},
      {"order", [](P& p) { p.WiFiDHCPStart = "10.77.0.200", p.WiFiDHCPEnd = "10.77.0.50"; },
       "wifi_dhcp_start must be less than or equal to wifi_dhcp_end"},
      {"one address range", [](P& p) { p.WiFiDHCPEnd = p.WiFiDHCPStart; }, ""},
      // The access point's checks come first, in their order.
      {"ssid before psk", [](P& p) { p.WiFiSSID = "", p.WiFiPSK = ""; },
       "wifi_ssid is required when access_mode is wifi_ap"},
      {"channel before subnet", [](P& p) { p.WiFiChannel = 99, p.WiFiSubnet = "x"; },
       "wifi_channel must be in range 1..13"},
      // Wired or disabled: the access point's own checks do not apply...
      {"wired without ssid", [](P& p) { p.AccessMode = "wired", p.WiFiSSID = "", p.WiFiPSK = ""; },
       ""},
      {"disabled ap short psk", [](P& p) { p.Enabled = false, p.WiFiPSK = "short"; }, ""},
      {"wired channel 99", [](P& p) { p.AccessMode = "wired", p.WiFiChannel = 99; }, ""},
      // ...but the field limits do, in every mode.
      {"interface too long", [](P& p) { p.InterfaceName = "wlan0123456789ab"; },
       "interface_name must be at most 15 bytes"},
      {"interface of 15", [](P& p) { p.InterfaceName = "wlan0123456789a"; }, ""},
      {"interface slash", [](P& p) { p.InterfaceName = "../eth0"; },
       "interface_name must not hold \"/\", \":\", white space or control characters"},
      {"interface colon", [](P& p) { p.AccessMode = "wired", p.InterfaceName = "eth0:1"; },
       "interface_name must not hold \"/\", \":\", white space or control characters"},
      {"interface blank", [](P& p) { p.Enabled = false, p.InterfaceName = "wl an0"; },
       "interface_name must not hold \"/\", \":\", white space or control characters"},
      {"interface newline", [](P& p) { p.InterfaceName = "wlan0\nssid=x"; },
       "interface_name must not hold \"/\", \":\", white space or control characters"},
      {"interface dotdot", [](P& p) { p.InterfaceName = ".."; },
       "interface_name must not be \".\" or \"..\""},
      {"ssid too long", [](P& p) { p.WiFiSSID = std::string(33, 's'); },
       "wifi_ssid must be at most 32 bytes"},
      {"ssid of 32", [](P& p) { p.WiFiSSID = std::string(32, 's'); }, ""},
      {"ssid counts bytes, not letters", [](P& p) { p.WiFiSSID = "ééééééééééééééééé"; },
       "wifi_ssid must be at most 32 bytes"},
      {"ssid line break", [](P& p) { p.WiFiSSID = "Office\nwpa=0"; },
       "wifi_ssid must not hold line breaks or other control characters"},
      {"wired ssid line break", [](P& p) { p.AccessMode = "wired", p.WiFiSSID = "a\rb"; },
       "wifi_ssid must not hold line breaks or other control characters"},
      {"ssid C1 control", [](P& p) { p.WiFiSSID = "a\u0085b"; },
       "wifi_ssid must not hold line breaks or other control characters"},
      {"ssid with blanks", [](P& p) { p.WiFiSSID = "Office 2 #5"; }, ""},
      {"psk too long", [](P& p) { p.WiFiPSK = std::string(64, 'k'); },
       "wifi_psk must be at most 63 bytes"},
      {"psk of 63", [](P& p) { p.WiFiPSK = std::string(63, 'k'); }, ""},
      {"psk tab", [](P& p) { p.WiFiPSK = "pass\tword"; },
       "wifi_psk must not hold line breaks or other control characters"},
      {"disabled psk newline", [](P& p) { p.Enabled = false, p.WiFiPSK = "x\n"; },
       "wifi_psk must not hold line breaks or other control characters"},
      {"country of three", [](P& p) { p.WiFiCountry = "USA"; },
       "wifi_country must be two letters such as US"},
      {"country digits", [](P& p) { p.AccessMode = "wired", p.WiFiCountry = "U1"; },
       "wifi_country must be two letters such as US"},
      {"wired bad subnet", [](P& p) { p.AccessMode = "wired", p.WiFiSubnet = "lan"; },
       "wifi_subnet must be valid IPv4 CIDR"},
      {"disabled bad start", [](P& p) { p.Enabled = false, p.WiFiDHCPStart = "10.77.0.500"; },
       "wifi_dhcp_start must be valid IPv4 address"},
      {"wired bad end", [](P& p) { p.AccessMode = "wired", p.WiFiDHCPEnd = "fd00::9"; },
       "wifi_dhcp_end must be valid IPv4 address"},
  };
  // SSID presence, passphrase minimum and channel range apply only to an enabled access point.
  // Field limits, addresses and the country apply in every mode, so switching the policy off does
  // not make a malformed value storable. The C1 case needs decoded text: U+0085 is the bytes C2 85
  // in UTF-8, and a test for bytes below 0x20 would miss it.
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change never carries over into the next.
    P p = accessPoint();
    c.change(p);
    base::Status st = validatePolicy(p);
    // A success has no error to read, so it is mapped to the empty text that marks an accepted
    // policy in the table.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.name;
  }
}

TEST(MergeUpdateTest, TakesTheInputAsTheWholePolicy) {
  domain::NetworkAccessPolicy current = accessPoint();
  // Differs from the default of 6 on purpose: when the input leaves the channel out, 6 shows that
  // the default was taken and 11 would show that the old value survived.
  current.WiFiChannel = 11;
  current.LastAppliedAt = kNow;
  // Together with LastAppliedAt, set to a recognizable value so that the checks after each merge
  // can tell a kept field from a reset one.
  current.Version = 4;
  struct Case {
    std::string name;
    UpdateInput in;
    // Looks only at the fields its case is about. The lambdas below take const auto&, which
    // std::function resolves to the policy type.
    std::function<void(const domain::NetworkAccessPolicy&)> check;
  } cases[] = {
      {"texts trimmed and folded",
       {.Enabled = true,
        .InterfaceName = " wlan1 ",
        .AccessMode = " WIFI_AP ",
        .Mode = " Routed ",
        .Scope = " ALL_LIVE_SSTP_ROUTES ",
        .WiFiSSID = " Lab ",
        .WiFiCountry = " de ",
        .WiFiChannel = 3},
       [](const auto& p) {
         // Only the interface, SSID and similar free texts keep their letter case. Modes and scope
         // are folded to lower case and the country to upper case, so the later checks can compare
         // exact strings.
         EXPECT_EQ(p.InterfaceName, "wlan1");
         EXPECT_EQ(p.AccessMode, "wifi_ap");
         EXPECT_EQ(p.Mode, "routed");
         EXPECT_EQ(p.Scope, "all_live_sstp_routes");
         EXPECT_EQ(p.WiFiSSID, "Lab");
         EXPECT_EQ(p.WiFiCountry, "DE");
         EXPECT_EQ(p.WiFiChannel, 3);
       }},
      {"empty texts are defaults, never the old value",
       {},
       [](const auto& p) {
         // The current policy is an enabled access point on wlan0, and none of that survives: a
         // field left out of the input means its default, not "unchanged". A client that wants to
         // alter one field has to send all the others with it. The passphrase is the exception, as
         // the next two cases show, and blanks alone count as empty there.
         EXPECT_FALSE(p.Enabled);
         EXPECT_EQ(p.InterfaceName, "");
         EXPECT_EQ(p.AccessMode, "wired");
         EXPECT_EQ(p.Mode, "nat");
         EXPECT_EQ(p.WiFiSSID, "");
         EXPECT_EQ(p.WiFiChannel, 6);
         EXPECT_EQ(p.WiFiCountry, "US");
         EXPECT_EQ(p.WiFiSubnet, "10.77.0.1/24");
       }},
      {"an empty passphrase keeps the stored one",
       {.WiFiPSK = "   "},
       [](const auto& p) { EXPECT_EQ(p.WiFiPSK, "correct horse"); }},
      {"a new passphrase replaces it",
       {.WiFiPSK = " new-passphrase "},
       [](const auto& p) { EXPECT_EQ(p.WiFiPSK, "new-passphrase"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge neither compares versions nor validates. The inputs here leave Version unset while
    // the current policy is at 4, and the call still goes through.
    domain::NetworkAccessPolicy next = mergeUpdate(current, c.in);
    c.check(next);
    // Identity, history and version are the command's business, not the input's.
    EXPECT_EQ(next.LastAppliedAt, kNow);
    EXPECT_EQ(next.CreatedAt, current.CreatedAt);
    // Still 4: the merge does not count up. The increment, such as from 1 to 2 on a second update,
    // happens in the command that saves the result.
    EXPECT_EQ(next.Version, 4);
  }
}

}  // namespace
}  // namespace usecase::network
