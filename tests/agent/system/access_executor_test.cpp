// The host-acting access family with the real iptables, iptables-save, iptables-restore and ip
// inside a network namespace of the test's own (veth pairs, default routes), and doubles of iw,
// hostapd and dnsmasq: the managed chains in "nat" and "routed" mode, repeated applies, mode
// switches, disabling, the restore of the saved packet filter after a failed apply, and the
// Wi-Fi access point.
#include "agent/system/access_executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent/system/fault_runner.h"
#include "agent/system/host_fixture.h"
#include "base/strings.h"

namespace agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

ApplyNetworkAccessPayload natPolicy(std::string iface) {
  return ApplyNetworkAccessPayload{
      .enabled = true,
      .interface_name = std::move(iface),
      .mode = "nat",
      .allowed_subnets = std::vector<std::string>{"10.9.0.0/24", "10.8.0.0/24"},
      .snapshot_before_id = "job_7"};
}

class AccessExecutorTest : public HostFixture {
 protected:
  // Builds the host the executor acts on, then the executor itself. Without a namespace it stops
  // after creating the executor, so a test that runs no tool can still call it.
  void SetUp() override {
    HostFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before the fixture is used.
    if (HasFatalFailure()) return;
    if (!ns) {  // only the tests that need no tool can run
      access_ = std::make_unique<SystemAccessExecutor>(Config(), runner_);
      return;
    }
    // An uplink with the default route and a LAN side that also has one (a worse one).
    ASSERT_TRUE(ns->AddVethPair("wan0", "wan0peer"));
    ASSERT_TRUE(ns->AddVethPair("lan0", "lan0peer"));
    ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "wan0"}));
    ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "lan0"}));
    ASSERT_TRUE(ns->Exec({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "wan0"}));
    // The metric is what lets this route stand beside the first one. A second default route with
    // the same metric would be refused as already existing.
    ASSERT_TRUE(ns->Exec(
        {"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "lan0", "metric", "200"}));
    auto sys = ns->MountSysfs((dir_ / "sys").string());
    ASSERT_TRUE(sys) << sys.error().Text();
    sys_class_net_ = *sys;
    // Something of the host's own in the filter table, which every apply must leave alone.
    ASSERT_TRUE(ns->Exec({"iptables", "-A", "INPUT", "-s", "203.0.113.9", "-j", "DROP"}));
    access_ = std::make_unique<SystemAccessExecutor>(Config(), runner_);
  }

  // The "-A" lines of one chain, as iptables-save prints them.
  std::vector<std::string> Rules(const std::string& table, const std::string& chain) const {
    // The space after the chain name keeps a chain whose name merely begins the same from
    // matching. The order of the save is kept, because the tests compare the order of rules too.
    // If the save fails, the list is empty.
    std::vector<std::string> rules;
    auto saved = ns->Exec({"iptables-save", "-t", table});
    for (const std::string& line : base::Split(saved ? *saved : "", "\n")) {
      if (line.starts_with("-A " + chain + " ")) rules.push_back(line);
    }
    return rules;
  }
  // The table is looked up in the saved text first, and a table not found there ends the check, so
  // iptables is never asked about it. For a listed table, "-S" fails when the chain does not
  // exist.
  bool HasChain(const std::string& table, const std::string& chain) const {
    return ns->PacketFilter().find("*" + table + "\n") != std::string::npos &&
           ns->Exec({"iptables", "-t", table, "-S", chain}).has_value();
  }

  std::unique_ptr<SystemAccessExecutor> access_;
};

// Order matters here: the established-connections rule, then one rule per subnet, then the one for
// the uplink. The routed test takes the first three, since only "nat" mode has the uplink rule.
const std::vector<std::string> kForwardNAT{
    "-A SSTP_ACCESS_FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
    "-A SSTP_ACCESS_FORWARD -d 10.8.0.0/24 -i lan0 -j ACCEPT",
    "-A SSTP_ACCESS_FORWARD -d 10.9.0.0/24 -i lan0 -j ACCEPT",
    "-A SSTP_ACCESS_FORWARD -i lan0 -o wan0 -j ACCEPT"};
// The same subnets and uplink as in the forward chain, but with no conntrack rule, so an entry's
// index is one lower. Routed mode keeps the first two.
const std::vector<std::string> kMSSNAT{
    "-A SSTP_ACCESS_MSS -d 10.8.0.0/24 -i lan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
    "--clamp-mss-to-pmtu",
    "-A SSTP_ACCESS_MSS -d 10.9.0.0/24 -i lan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
    "--clamp-mss-to-pmtu",
    "-A SSTP_ACCESS_MSS -i lan0 -o wan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
    "--clamp-mss-to-pmtu"};
const std::vector<std::string> kMasquerade{
    "-A SSTP_ACCESS_NAT -d 10.8.0.0/24 -i lan0 -j MASQUERADE",
    "-A SSTP_ACCESS_NAT -d 10.9.0.0/24 -i lan0 -j MASQUERADE",
    "-A SSTP_ACCESS_NAT -i lan0 -o wan0 -j MASQUERADE"};

// Leaves access_mode unset and checks the result, the exact content of the managed and built-in
// chains, the state file and the backup of one apply.
TEST_F(AccessExecutorTest, NATModeBuildsTheThreeChainsAndServesOnlyOtherUplinks) {
  REQUIRE_NAMESPACE();
  auto r = access_->ApplyNetworkAccess(ctx_, natPolicy("lan0"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->apply_result, "succeeded");
  EXPECT_EQ(r->interface_name, "lan0");
  EXPECT_EQ(r->access_mode, "wired");
  // Each subnet and each uplink adds one rule to each of the three chains. The other 4 are the
  // established-connections rule and the three jumps: 6 + 3 + 4 = 13. Counting lan0 as an uplink
  // would give 16.
  EXPECT_EQ(r->rules_applied, 3 * 2 + 3 * 1 + 4);  // lan0 is an uplink too, but not served
  EXPECT_EQ(r->subnets_applied, 2);
  EXPECT_EQ(Rules("filter", "SSTP_ACCESS_FORWARD"), kForwardNAT);
  EXPECT_EQ(Rules("mangle", "SSTP_ACCESS_MSS"), kMSSNAT);
  EXPECT_EQ(Rules("nat", "SSTP_ACCESS_NAT"), kMasquerade);
  // Comparing the whole built-in chain, not just searching it, also shows that there is exactly
  // one jump and nothing else.
  EXPECT_EQ(Rules("filter", "FORWARD"),
            std::vector<std::string>{"-A FORWARD -j SSTP_ACCESS_FORWARD"});
  EXPECT_EQ(Rules("mangle", "FORWARD"), std::vector<std::string>{"-A FORWARD -j SSTP_ACCESS_MSS"});
  EXPECT_EQ(Rules("nat", "POSTROUTING"),
            std::vector<std::string>{"-A POSTROUTING -j SSTP_ACCESS_NAT"});
  // The rule was added without a prefix length; iptables-save prints a single host as /32.
  EXPECT_EQ(Rules("filter", "INPUT"),
            std::vector<std::string>{"-A INPUT -s 203.0.113.9/32 -j DROP"});

  // The file holds the values after defaults are filled in, so the Wi-Fi fields have values even
  // for a wired apply, and the subnets are sorted.
  EXPECT_EQ(Read(dir_ / "state" / "network-access.state"),
            "enabled=true\ninterface_name=lan0\naccess_mode=wired\nmode=nat\nwifi_ssid=\n"
            "wifi_country=US\nwifi_channel=6\nwifi_subnet=10.77.0.1/24\n"
            "wifi_dhcp_range=10.77.0.50-10.77.0.200\nallowed_subnets=10.8.0.0/24,10.9.0.0/24\n");
  EXPECT_EQ(fs::path(r->backup_path).parent_path(), dir_ / "state" / "network-access-backups");
  EXPECT_TRUE(fs::path(r->backup_path).filename().string().starts_with("network-access-"));
  EXPECT_TRUE(r->backup_path.ends_with("-job_7.rules"));
  // The host's own rule in the backup shows that it holds the real packet filter, which a rollback
  // would need.
  EXPECT_NE(Read(r->backup_path).find("-A INPUT -s 203.0.113.9/32 -j DROP"), std::string::npos);
}

TEST_F(AccessExecutorTest, RepeatedAppliesGiveTheSameChainsWithoutDuplicateJumps) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  // The state after one apply is the reference. If a later apply appended to the chains or
  // inserted its jump again, the text would differ.
  const std::string first = ns->PacketFilter();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  EXPECT_EQ(ns->PacketFilter(), first);
  EXPECT_EQ(Rules("filter", "FORWARD").size(), 1u);
}

// The lists one after the other.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A whole packet filter as iptables-save prints it here: the tables mangle, filter and nat with
// their built-in chains, each followed by the given lines.
std::string expectedSave(const std::vector<std::string>& mangle,
                         const std::vector<std::string>& filter,
                         const std::vector<std::string>& nat) {
  auto lines = [](const std::vector<std::string>& l) {
    return l.empty() ? std::string() : base::Join(l, "\n") + "\n";
  };
  return "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
         ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n" +
         lines(mangle) +
         "COMMIT\n*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n" +
         lines(filter) +
         "COMMIT\n*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
         ":POSTROUTING ACCEPT [0:0]\n" +
         lines(nat) + "COMMIT\n";
}

// The whole saved packet filter after each apply of a sequence: the host's own rules stay where
// they are, a jump behind a rule of the host's keeps its place, a rule the host left in a
// managed chain goes, and the NAT chain and its jump come and go with the mode.
TEST_F(AccessExecutorTest, TheSavedPacketFilterAfterEachApply) {
  REQUIRE_NAMESPACE();
  ApplyNetworkAccessPayload routed = natPolicy("lan0");
  routed.mode = "routed";
  ApplyNetworkAccessPayload other = natPolicy("lan0");
  other.allowed_subnets = std::vector<std::string>{"10.7.0.0/16"};
  ApplyNetworkAccessPayload off = natPolicy("lan0");
  off.enabled = false;
  const std::vector<std::string> mss_chain{":SSTP_ACCESS_MSS - [0:0]",
                                           "-A FORWARD -j SSTP_ACCESS_MSS"};
  const std::vector<std::string> forward_chain{":SSTP_ACCESS_FORWARD - [0:0]",
                                               "-A INPUT -s 203.0.113.9/32 -j DROP"};
  const std::vector<std::string> host_forward{"-A FORWARD -s 192.0.2.77/32 -j DROP",
                                              "-A FORWARD -j SSTP_ACCESS_FORWARD"};
  const std::vector<std::string> nat_chain{":SSTP_ACCESS_NAT - [0:0]",
                                           "-A POSTROUTING -j SSTP_ACCESS_NAT"};
  const std::string host_postrouting = "-A POSTROUTING -o wan0 -j ACCEPT";
  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> host_changes;  // made before the apply
    ApplyNetworkAccessPayload payload;
    std::string want;
  } steps[] = {
      {"nat mode beside the host's filter rule",
       {},
       natPolicy("lan0"),
       expectedSave(joined({mss_chain, kMSSNAT}),
                    joined({forward_chain, {"-A FORWARD -j SSTP_ACCESS_FORWARD"}, kForwardNAT}),
                    joined({nat_chain, kMasquerade}))},
      {"rules of the host's ahead of and behind the jumps, one in a managed chain",
       {{"iptables", "-I", "FORWARD", "1", "-s", "192.0.2.77", "-j", "DROP"},
        {"iptables", "-A", "SSTP_ACCESS_FORWARD", "-j", "DROP"},
        {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "ACCEPT"}},
       other,
       expectedSave(
           joined({mss_chain,
                   {"-A SSTP_ACCESS_MSS -d 10.7.0.0/16 -i lan0 -p tcp -m tcp --tcp-flags "
                    "SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
                    kMSSNAT[2]}}),
           joined({forward_chain,
                   host_forward,
                   {kForwardNAT[0], "-A SSTP_ACCESS_FORWARD -d 10.7.0.0/16 -i lan0 -j ACCEPT",
                    kForwardNAT[3]}}),
           joined({nat_chain,
                   {host_postrouting, "-A SSTP_ACCESS_NAT -d 10.7.0.0/16 -i lan0 -j MASQUERADE",
                    kMasquerade[2]}}))},
      {"routed mode",
       {},
       routed,
       expectedSave(
           joined({mss_chain, {kMSSNAT[0], kMSSNAT[1]}}),
           joined({forward_chain, host_forward, {kForwardNAT[0], kForwardNAT[1], kForwardNAT[2]}}),
           {host_postrouting})},
      {"routed mode again",
       {},
       routed,
       expectedSave(
           joined({mss_chain, {kMSSNAT[0], kMSSNAT[1]}}),
           joined({forward_chain, host_forward, {kForwardNAT[0], kForwardNAT[1], kForwardNAT[2]}}),
           {host_postrouting})},
      {"nat mode again",
       {},
       natPolicy("lan0"),
       expectedSave(joined({mss_chain, kMSSNAT}),
                    joined({forward_chain, host_forward, kForwardNAT}),
                    joined({nat_chain, {host_postrouting}, kMasquerade}))},
      {"disabled",
       {},
       off,
       expectedSave({}, {"-A INPUT -s 203.0.113.9/32 -j DROP", host_forward[0]},
                    {host_postrouting})},
  };
  for (const Step& step : steps) {
    for (const auto& change : step.host_changes) ASSERT_TRUE(ns->Exec(change)) << step.name;
    auto r = access_->ApplyNetworkAccess(ctx_, step.payload);
    ASSERT_TRUE(r) << step.name << ": " << r.error().Text();
    EXPECT_EQ(ns->PacketFilter(), step.want) << step.name;
  }
}

TEST_F(AccessExecutorTest, SwitchingToRoutedRemovesTheNATChain) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  ApplyNetworkAccessPayload routed = natPolicy("lan0");
  // The capital letter also checks that the mode is matched without regard to case.
  routed.mode = "Routed";
  auto r = access_->ApplyNetworkAccess(ctx_, routed);
  ASSERT_TRUE(r) << r.error().Text();
  // Routed mode has two chains and no uplink rules: two rules per subnet, plus the
  // established-connections rule and two jumps, 4 + 3 = 7.
  EXPECT_EQ(r->rules_applied, 2 * 2 + 3);
  EXPECT_EQ(Rules("filter", "SSTP_ACCESS_FORWARD"),
            std::vector<std::string>(kForwardNAT.begin(), kForwardNAT.begin() + 3));
  EXPECT_EQ(Rules("mangle", "SSTP_ACCESS_MSS"),
            std::vector<std::string>(kMSSNAT.begin(), kMSSNAT.begin() + 2));
  // iptables refuses to delete a chain that a rule still jumps to, so the chain can only be gone
  // if its jump in POSTROUTING was removed before it.
  EXPECT_FALSE(HasChain("nat", "SSTP_ACCESS_NAT"));
  EXPECT_EQ(Rules("nat", "POSTROUTING"), std::vector<std::string>{});
}

TEST_F(AccessExecutorTest, DisablingRemovesEveryChainAndEveryCopyOfTheJumps) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  // One jump comes from the apply and four are inserted here. Removing just one would leave
  // references to the chain, and iptables would then refuse to delete it.
  for (int i = 0; i < 4; ++i) {  // five copies of the jump in all
    ASSERT_TRUE(ns->Exec({"iptables", "-I", "FORWARD", "1", "-j", "SSTP_ACCESS_FORWARD"}));
  }
  ApplyNetworkAccessPayload off = natPolicy("lan0");
  off.enabled = false;
  // Three subnets other than the two applied before: subnets_applied counts those in this payload
  // even though no rule is made for them, and the removal must not depend on the old list.
  off.allowed_subnets = std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24", "10.3.0.0/24"};
  auto r = access_->ApplyNetworkAccess(ctx_, off);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->rules_applied, 0);
  EXPECT_EQ(r->subnets_applied, 3);
  for (auto [table, chain] :
       {std::pair{"filter", "SSTP_ACCESS_FORWARD"}, std::pair{"mangle", "SSTP_ACCESS_MSS"},
        std::pair{"nat", "SSTP_ACCESS_NAT"}}) {
    EXPECT_FALSE(HasChain(table, chain)) << chain;
  }
  EXPECT_EQ(Rules("filter", "FORWARD"), std::vector<std::string>{});
  EXPECT_EQ(Rules("filter", "INPUT"),
            std::vector<std::string>{"-A INPUT -s 203.0.113.9/32 -j DROP"});
  EXPECT_NE(Read(dir_ / "state" / "network-access.state").find("enabled=false\n"),
            std::string::npos);
}

// The state to return to is the working setup for lan0, not an untouched host, so a failed change
// must keep the earlier access in force.
TEST_F(AccessExecutorTest, AMissingInterfaceRestoresTheSavedTables) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  const std::string before = ns->PacketFilter();
  // Forgets the commands of the first apply, so that the list checked at the end belongs to the
  // failed one alone.
  runner_->Clear();
  auto r = access_->ApplyNetworkAccess(ctx_, natPolicy("nosuch0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("apply network access failed, rolled back from " +
                                           (dir_ / "state" / "network-access-backups").string()))
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": interface nosuch0 is not found on host"))
      << r.error().Text();
  EXPECT_EQ(ns->PacketFilter(), before);
  // The interface is looked up after the save but before any rule is changed, and the restore runs
  // even though nothing was changed yet.
  EXPECT_EQ(runner_->Calls(), (std::vector<std::string>{"iptables-save", "iptables-restore"}));
}

// A rule the packet filter refuses (an IPv6 prefix passes the payload's checks, but not
// iptables') fails the apply, and the tables are put back as they were before it.
TEST_F(AccessExecutorTest, ARefusedRuleRestoresTheSavedTables) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  const std::string before = ns->PacketFilter();
  ApplyNetworkAccessPayload p = natPolicy("lan0");
  p.allowed_subnets = std::vector<std::string>{"10.7.0.0/16", "fd00::/64"};
  auto r = access_->ApplyNetworkAccess(ctx_, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("apply network access failed, rolled back from "))
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(
      ": append forward allow rule for fd00::/64 via lan0: exit status 2"))
      << r.error().Text();
  EXPECT_EQ(ns->PacketFilter(), before);
}

// The restore of the chains reports a failure after it has loaded them (or part of them): the
// apply fails and the saved tables come back, whatever the restore left.
TEST_F(AccessExecutorTest, ARestoreThatFailsAfterLoadingIsRolledBack) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, natPolicy("lan0")));
  const std::string before = ns->PacketFilter();
  auto faulty = std::make_shared<FaultRunner>(runner_, CallOf("iptables-restore", {"--noflush"}),
                                              FaultRunner::When::kAfterRunning);
  SystemAccessExecutor access(Config(), faulty);
  ApplyNetworkAccessPayload routed = natPolicy("lan0");
  routed.mode = "routed";
  routed.allowed_subnets = std::vector<std::string>{"10.7.0.0/16"};
  auto r = access.ApplyNetworkAccess(ctx_, routed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("apply network access failed, rolled back from "))
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": load access chains: exit status 1"))
      << r.error().Text();
  EXPECT_EQ(ns->PacketFilter(), before);
}

// A failed apply puts the packet filter back exactly as saved, including the tables that the
// apply created and the save did not hold: here only `filter` exists before, and the apply has
// built chains in `mangle` and `nat` when the access point refuses a wired interface.
TEST_F(AccessExecutorTest, AFailedApplyLeavesNoTableOrChainItCreated) {
  REQUIRE_NAMESPACE();
  const std::string before = ns->PacketFilter();
  ASSERT_EQ(before.find("*mangle"), std::string::npos) << before;
  ApplyNetworkAccessPayload ap = natPolicy("lan0");
  ap.access_mode = "wifi_ap";
  auto r = access_->ApplyNetworkAccess(ctx_, ap);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with(": interface lan0 is not wireless")) << r.error().Text();
  EXPECT_EQ(runner_->Calls("iptables-restore"),
            (std::vector<std::string>{"iptables-restore --noflush", "iptables-restore"}));
  EXPECT_EQ(ns->PacketFilter(), before);
}

TEST_F(AccessExecutorTest, AFailedApplyOnAnEmptyPacketFilterEmptiesWhatItCreated) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(ns->Exec({"iptables", "-F", "INPUT"}));
  // iptables-restore replaces the whole content of a table it names, here with nothing.
  ASSERT_TRUE(ns->ExecInput("*filter\nCOMMIT\n", {"iptables-restore"}));
  ASSERT_EQ(ns->PacketFilter(), "");  // no table at all: the save is blank
  ApplyNetworkAccessPayload ap = natPolicy("lan0");
  ap.access_mode = "wifi_ap";
  auto r = access_->ApplyNetworkAccess(ctx_, ap);
  ASSERT_FALSE(r);
  // With a blank save there is no file to name, so the message differs from the usual rollback
  // text, though the cause still comes last.
  EXPECT_EQ(r.error().Text(),
            "apply network access failed, managed tables emptied (no iptables snapshot available "
            "for rollback): interface lan0 is not wireless");
  EXPECT_EQ(ns->PacketFilter(), "");
  // A blank save is not written out, and not even the directory for backups is created.
  EXPECT_FALSE(fs::exists(dir_ / "state" / "network-access-backups"));
}

TEST_F(AccessExecutorTest, UnsupportedModesFailAfterTheSave) {
  REQUIRE_NAMESPACE();
  // The error shows the value after it was put in lower case, so "Mesh" is reported as "mesh". In
  // the first case the empty access_mode stands for wired, which leaves the mode as the only thing
  // to refuse.
  struct Case {
    const char* mode;
    const char* access_mode;
    const char* error;
  } cases[] = {{"bridge", "", "unsupported network access mode: bridge"},
               {"nat", "Mesh", "unsupported network access access_mode: mesh"}};
  const std::string before = ns->PacketFilter();
  for (const auto& c : cases) {
    ApplyNetworkAccessPayload p = natPolicy("lan0");
    p.mode = c.mode;
    p.access_mode = c.access_mode;
    auto r = access_->ApplyNetworkAccess(ctx_, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(std::string(": ") + c.error)) << r.error().Text();
    // Checked inside the loop, so the second case also starts from the original packet filter.
    EXPECT_EQ(ns->PacketFilter(), before);
  }
}

TEST_F(AccessExecutorTest, ValuesThatWouldBreakConfigurationLinesAreRefusedFirst) {
  struct Case {
    const char* name;
    ApplyNetworkAccessPayload payload;
    const char* error;
  } cases[] = {
      {"ssid with a line break",
       {.enabled = true,
        .interface_name = "wlan0",
        .access_mode = "wifi_ap",
        .wifi_ssid = "home\nwpa_passphrase=x",
        .wifi_psk = "longenough"},
       "wifi_ssid must not contain line breaks or control characters"},
      {"passphrase with a control character",
       {.enabled = true, .interface_name = "wlan0", .wifi_psk = "secret\x01secret"},
       "wifi_psk must not contain line breaks or control characters"},
      {"country with a carriage return",
       {.enabled = true, .interface_name = "wlan0", .wifi_country = "D\rE"},
       "wifi_country must not contain line breaks or control characters"},
      {"interface that climbs out of its directory",
       {.enabled = true, .interface_name = "../../etc"},
       "invalid interface_name"},
      {"interface with a line break",
       {.enabled = true, .interface_name = "wl\nan0"},
       "invalid interface_name"},
      {"interface with a quote, which the restore text would read",
       {.enabled = true, .interface_name = "lan\"0"},
       "invalid interface_name"},
      {"interface that reads as an option",
       {.enabled = true, .interface_name = "-j"},
       "invalid interface_name"},
      {"interface name too long",
       {.enabled = true, .interface_name = "abcdefghijklmnop"},
       "invalid interface_name"},
  };
  for (const auto& c : cases) {
    auto r = access_->ApplyNetworkAccess(ctx_, c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos);
  }
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(AccessExecutorTest, DefaultRouteInterfaces) {
  REQUIRE_NAMESPACE();
  auto r = access_->ListDefaultRouteInterfaces(ctx_);
  // Two layers are checked: the call succeeded, and it holds a list at all.
  ASSERT_TRUE(r && r->has_value());
  // The order is by name, not by metric: lan0 comes first although its route has the worse metric.
  EXPECT_EQ(**r, (std::vector<std::string>{"lan0", "wan0"}));
}

TEST(AccessPayloadTest, Sanitize) {
  ApplyNetworkAccessPayload p{
      .enabled = true,
      .interface_name = " eth1 ",
      .mode = " NAT ",
      .wifi_ssid = " home ",
      .wifi_country = "de",
      .allowed_subnets = std::vector<std::string>{" 10.8.0.0/24", "10.8.0.0/24", "no prefix", "",
                                                  "10.8.0.7/24", "fd00::0/64"},
  };
  ApplyNetworkAccessPayload s = sanitizeNetworkAccessPayload(p);
  EXPECT_EQ(s.interface_name, "eth1");
  EXPECT_EQ(s.mode, "nat");
  EXPECT_EQ(s.access_mode, "wired");
  EXPECT_EQ(s.wifi_ssid, "home");
  EXPECT_EQ(s.wifi_country, "DE");
  EXPECT_EQ(s.wifi_channel, 6);
  EXPECT_EQ(s.wifi_subnet, "10.77.0.1/24");
  EXPECT_EQ(s.wifi_dhcp_start, "10.77.0.50");
  EXPECT_EQ(s.wifi_dhcp_end, "10.77.0.200");
  EXPECT_EQ(*s.allowed_subnets,
            (std::vector<std::string>{"10.8.0.0/24", "10.8.0.7/24", "fd00::/64"}));
  // An absent list becomes an empty one, so the caller can read it without testing for a value.
  EXPECT_EQ(sanitizeNetworkAccessPayload({}).allowed_subnets, std::vector<std::string>{});
}

// In "nat" mode the count is 3 per subnet, 3 per uplink and 4 more: 6 + 3 + 4 and 9 + 0 + 4 both
// give 13. Routed mode ignores the five uplinks: 2 * 2 + 3 = 7. Disabled, or with a blank
// interface, it is 0.
TEST(AccessPayloadTest, RuleCounts) {
  struct Case {
    bool enabled;
    const char* iface;
    const char* mode;
    int subnets;
    int uplinks;
    std::int64_t want;
  } cases[] = {{true, "eth1", "nat", 2, 1, 13},
               {true, "eth1", "NAT", 3, 0, 13},
               {true, "eth1", "routed", 2, 5, 7},
               {false, "eth1", "nat", 3, 1, 0},
               {true, " ", "nat", 3, 1, 0}};
  for (const auto& c : cases) {
    // The subnets are the text "x" because only their number counts here; the function does not
    // parse them.
    ApplyNetworkAccessPayload s{.enabled = c.enabled,
                                .interface_name = c.iface,
                                .mode = c.mode,
                                .allowed_subnets = std::vector<std::string>(c.subnets, "x")};
    EXPECT_EQ(countNetworkAccessRulesApplied(s, c.uplinks), c.want) << c.mode << c.subnets;
  }
}

// iptables-restore leaves a table it does not name untouched, so a table created by a failed apply
// would survive the rollback. An empty block for each missing managed table clears it.
TEST(AccessPayloadTest, RestoreTextAddsTheManagedTablesTheSaveDidNotHold) {
  EXPECT_EQ(accessRestoreText(""), "*filter\nCOMMIT\n*mangle\nCOMMIT\n*nat\nCOMMIT\n");
  // The save lacks its last line break, which must be added or the next table would run into
  // COMMIT. The raw table is not a managed one and passes through as it is.
  EXPECT_EQ(accessRestoreText("*filter\n-A INPUT -j DROP\nCOMMIT\n*raw\nCOMMIT"),
            "*filter\n-A INPUT -j DROP\nCOMMIT\n*raw\nCOMMIT\n*mangle\nCOMMIT\n*nat\nCOMMIT\n");
  // With the three managed tables present in whatever order, the text comes back unchanged.
  const std::string all = "*nat\nCOMMIT\n*mangle\nCOMMIT\n*filter\nCOMMIT\n";
  EXPECT_EQ(accessRestoreText(all), all);
}

TEST(HostInterfacesTest, Names) {
  for (const char* name : {"eth0", "wlan0", "enp3s0", "wg0"}) {
    EXPECT_TRUE(isPhysicalInterfaceName(name)) << name;
  }
  // TAP1 shows that case is ignored, and veth1a2b and br-x that the start of a name is enough to
  // rule it out.
  for (const char* name :
       {"", "lo", "ppp0", "tun0", "TAP1", "veth1a2b", "docker0", "br-x", "bridge0", "br0"}) {
    EXPECT_FALSE(isPhysicalInterfaceName(name)) << name;
  }
  EXPECT_EQ(parseDefaultRouteInterfaces("default via 192.0.2.1 dev wan0 proto static\n"
                                        "default via 198.51.100.1 dev lan0 metric 200\n"
                                        "default dev wan0 metric 300\n"
                                        "10.0.0.0/8 via 10.0.0.1 dev eth9\n"
                                        "default via 1.1.1.1"),
            (std::vector<std::string>{"lan0", "wan0"}));
}

}  // namespace
}  // namespace agent
