// The restore text of the access chains: what it holds for a plan over a given save (jumps only
// where the save has none, the NAT chain removed in routed mode only when it is there), that no
// value can add a line, a quote or an option to it, and how a failed load is worded.
#include "agent/system/access_chains.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

const std::string kMSS = " -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";

TEST(AccessChainsTest, TextForAPlanOverASave) {
  const AccessChainsPlan nat{.interface_name = "lan0",
                             .subnets = {"10.8.0.0/24", "10.9.0.0/24"},
                             .uplinks = {"wan0"},
                             .nat = true};
  AccessChainsPlan routed = nat;
  routed.nat = false;
  routed.uplinks.clear();
  // The host's save: the filter jump is there (behind a rule of the host's); the mangle table
  // has a jump with a match, which is not the managed jump; two copies of the NAT jump.
  const std::string held =
      "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:SSTP_ACCESS_FORWARD - [0:0]\n"
      "-A FORWARD -s 192.0.2.7/32 -j DROP\n-A FORWARD -j SSTP_ACCESS_FORWARD\nCOMMIT\n"
      "*mangle\n:FORWARD ACCEPT [0:0]\n:SSTP_ACCESS_MSS - [0:0]\n"
      "-A FORWARD -i eth9 -j SSTP_ACCESS_MSS\nCOMMIT\n"
      "*nat\n:POSTROUTING ACCEPT [0:0]\n:SSTP_ACCESS_NAT - [0:0]\n"
      "-A POSTROUTING -j SSTP_ACCESS_NAT\n-A POSTROUTING -j SSTP_ACCESS_NAT\nCOMMIT\n";
  const std::string filter_rules =
      "-A SSTP_ACCESS_FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
      "-A SSTP_ACCESS_FORWARD -i lan0 -d 10.8.0.0/24 -j ACCEPT\n"
      "-A SSTP_ACCESS_FORWARD -i lan0 -d 10.9.0.0/24 -j ACCEPT\n";
  const std::string mss_rules = "-A SSTP_ACCESS_MSS -i lan0 -d 10.8.0.0/24" + kMSS +
                                "\n-A SSTP_ACCESS_MSS -i lan0 -d 10.9.0.0/24" + kMSS + "\n";
  struct Case {
    const char* name;
    AccessChainsPlan plan;
    std::string saved;
    std::string want;
  } cases[] = {
      {"nat mode over an empty packet filter", nat, "",
       "*filter\n:SSTP_ACCESS_FORWARD - [0:0]\n-I FORWARD 1 -j SSTP_ACCESS_FORWARD\n" +
           filter_rules + "-A SSTP_ACCESS_FORWARD -i lan0 -o wan0 -j ACCEPT\nCOMMIT\n" +
           "*mangle\n:SSTP_ACCESS_MSS - [0:0]\n-I FORWARD 1 -j SSTP_ACCESS_MSS\n" + mss_rules +
           "-A SSTP_ACCESS_MSS -i lan0 -o wan0" + kMSS + "\nCOMMIT\n" +
           "*nat\n:SSTP_ACCESS_NAT - [0:0]\n-I POSTROUTING 1 -j SSTP_ACCESS_NAT\n"
           "-A SSTP_ACCESS_NAT -i lan0 -d 10.8.0.0/24 -j MASQUERADE\n"
           "-A SSTP_ACCESS_NAT -i lan0 -d 10.9.0.0/24 -j MASQUERADE\n"
           "-A SSTP_ACCESS_NAT -i lan0 -o wan0 -j MASQUERADE\nCOMMIT\n"},
      {"routed mode over the host's save", routed, held,
       "*filter\n:SSTP_ACCESS_FORWARD - [0:0]\n" + filter_rules + "COMMIT\n" +
           "*mangle\n:SSTP_ACCESS_MSS - [0:0]\n-I FORWARD 1 -j SSTP_ACCESS_MSS\n" + mss_rules +
           "COMMIT\n" +
           "*nat\n-D POSTROUTING -j SSTP_ACCESS_NAT\n-D POSTROUTING -j SSTP_ACCESS_NAT\n"
           "-F SSTP_ACCESS_NAT\n-X SSTP_ACCESS_NAT\nCOMMIT\n"},
      {"routed mode without a NAT chain: no nat block", routed,
       "*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -o wan0 -j MASQUERADE\nCOMMIT\n",
       "*filter\n:SSTP_ACCESS_FORWARD - [0:0]\n-I FORWARD 1 -j SSTP_ACCESS_FORWARD\n" +
           filter_rules + "COMMIT\n" +
           "*mangle\n:SSTP_ACCESS_MSS - [0:0]\n-I FORWARD 1 -j SSTP_ACCESS_MSS\n" + mss_rules +
           "COMMIT\n"},
  };
  for (const Case& c : cases) {
    auto text = accessChainsText(c.plan, c.saved);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(text->text, c.want) << c.name;
    EXPECT_EQ(text->purposes.size(),
              static_cast<size_t>(std::count(c.want.begin(), c.want.end(), '\n')))
        << c.name;
  }
}

// Nothing a payload or the host's route listing carries can end a line, open a quote, escape a
// character or start an option in the restore text: such a value fails the text as a whole.
TEST(AccessChainsTest, ValuesThatWouldChangeTheRestoreTextAreRefused) {
  const AccessChainsPlan good{
      .interface_name = "lan0", .subnets = {"10.8.0.0/24"}, .uplinks = {"wan0"}, .nat = true};
  struct Case {
    const char* name;
    AccessChainsPlan plan;
    std::string error;
  } cases[] = {
      {"interface with a line and a rule of its own",
       {.interface_name = "lan0\n-A INPUT -j ACCEPT"},
       "invalid interface_name"},
      {"interface with a blank and an option",
       {.interface_name = "lan0 -j DROP"},
       "invalid interface_name"},
      {"interface with a tab", {.interface_name = "lan0\t-j"}, "invalid interface_name"},
      {"interface opening a quote", {.interface_name = "lan\"0"}, "invalid interface_name"},
      {"interface with a single quote", {.interface_name = "lan'0"}, "invalid interface_name"},
      {"interface with a backslash", {.interface_name = "lan0\\"}, "invalid interface_name"},
      {"interface that is an option", {.interface_name = "--goto"}, "invalid interface_name"},
      {"interface with a carriage return", {.interface_name = "lan0\r"}, "invalid interface_name"},
      {"interface with a non-ASCII blank",
       {.interface_name = "lan\xC2\xA0"
                          "0"},
       "invalid interface_name"},
      {"empty interface", {.interface_name = ""}, "invalid interface_name"},
      {"interface longer than a word",
       {.interface_name = std::string(65, 'a')},
       "invalid interface_name"},
      {"subnet followed by a line",
       {.interface_name = "lan0", .subnets = {"10.8.0.0/24\nCOMMIT"}},
       "invalid allowed subnet \"10.8.0.0/24\\nCOMMIT\""},
      {"subnet with an option",
       {.interface_name = "lan0", .subnets = {"10.8.0.0/24 -j DROP"}},
       "invalid allowed subnet \"10.8.0.0/24 -j DROP\""},
      {"uplink with a table line",
       {.interface_name = "lan0", .uplinks = {"wan0\n*raw"}, .nat = true},
       "invalid default-route interface name \"wan0\\n*raw\""},
      {"uplink opening a quote",
       {.interface_name = "lan0", .uplinks = {"\"wan0"}, .nat = true},
       "invalid default-route interface name \"\\\"wan0\""},
  };
  for (const Case& c : cases) {
    auto text = accessChainsText(c.plan, "");
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Text(), c.error) << c.name;
  }
  // The words real hosts use pass.
  for (const char* word :
       {"eth0", "enp3s0", "eth0.100", "wlan_1", "br-lan", "10.8.0.0/24", "fd00::/64"}) {
    EXPECT_TRUE(isRestoreWord(word)) << word;
  }
  EXPECT_TRUE(accessChainsText(good, ""));
}

TEST(AccessChainsTest, AFailedLoadNamesTheLineTheToolBlames) {
  auto text = accessChainsText(
      {.interface_name = "lan0", .subnets = {"10.8.0.0/24", "fd00::/64"}, .nat = false}, "");
  ASSERT_TRUE(text);
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"iptables-restore v1.8.9 (nf_tables): invalid mask `64' specified\n"
       "Error occurred at line: 6\nTry `iptables-restore -h' for more information.",
       "append forward allow rule for fd00::/64 via lan0: exit status 2"},
      {"iptables-restore: line 3 failed",
       "ensure jump filter/FORWARD -> SSTP_ACCESS_FORWARD: "
       "exit status 2"},
      {"iptables-restore v1.8.9 (nf_tables): Chain 'X' does not exist\nError occurred at line: 7",
       "load table filter: exit status 2"},
      {"iptables-restore: line 99 failed",
       "load access chains (iptables-restore: line 99 failed): exit status 2"},
      {"", "load access chains: exit status 2"},
  };
  for (const Case& c : cases) {
    CommandOutput out{c.output, base::Error("exit status 2")};
    EXPECT_EQ(accessChainsFailure(out, *text).Text(), c.want) << c.output;
  }
}

}  // namespace
}  // namespace agent
