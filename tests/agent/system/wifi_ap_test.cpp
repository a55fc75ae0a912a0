// The Wi-Fi access point and the interface listing: a tree of the test's own stands for
// /sys/class/net (no test machine has a wireless card), `ip` is real inside a namespace with a
// veth end called wlan0, and iw, hostapd and dnsmasq are doubles that behave like daemons.
#include "agent/system/wifi_ap.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "agent/system/access_executor.h"
#include "agent/system/host_fixture.h"
#include "base/strings.h"

// POSIX leaves this declaration to the program; startSleeper hands the variable on so that the
// child gets the test's environment, PATH included.
extern char** environ;

namespace agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The "* AP" line is what makes the host count as able to run an access point. Refusals later
// swaps in an answer without it.
constexpr std::string_view kIwListWithAP =
    "Wiphy phy0\n\tSupported interface modes:\n\t\t * IBSS\n\t\t * managed\n\t\t * AP\n";
// Has a blank in it on purpose, so it must survive as one value in the hostapd configuration, and
// it is easy to search for in errors and in the state file.
constexpr std::string_view kPassphrase = "correct horse";

// A process that sleeps until killed, as the daemons a pid file names.
pid_t startSleeper() {
  pid_t pid = -1;
  // posix_spawnp takes an argv of non-const char pointers, so the words live in strings of their
  // own instead of being literals. The array must end with a null pointer.
  std::string prog = "sleep", arg = "600";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
  return pid;
}

// The fake tree answers what an interface is, the namespace what its addresses and routes are, and
// the doubles stand for the daemons. All of it is set up before access_ is built from Config().
class WiFiAPTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (HasFatalFailure()) return;
    sys_class_net_ = (dir_ / "fake-sys").string();
    // The values are those of a card that is down: no carrier, and a speed of -1, which the
    // listing has to turn into 0.
    Fake("wlan0",
         {{"operstate", "down\n"},
          {"carrier", "0\n"},
          {"mtu", "1500\n"},
          {"address", "02:00:00:00:00:01\n"},
          {"speed", "-1\n"}},
         true);
    // Has a "device" entry but no "wireless" one, so it is a physical wired interface. Refusals
    // uses it as the wrong kind of interface for an access point.
    Fake("lan0", {}, false);
    doubles_->Answer("iw list", kIwListWithAP);
    // Some tests here need no namespace, so ns may be null at this point; those that do need it
    // begin with REQUIRE_NAMESPACE.
    if (ns) {
      ASSERT_TRUE(ns->AddVethPair("wlan0", "wlan0peer"));
    }
    access_ = std::make_unique<SystemAccessExecutor>(Config(), runner_);
  }
  void TearDown() override {
    // The sleepers are children of the test process: without the wait they would stay behind as
    // zombies after the kill.
    for (pid_t pid : sleepers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    HostFixture::TearDown();
  }

  // An interface in the fake tree, with a "device" entry and the given files.
  void Fake(const std::string& name, std::vector<std::pair<std::string, std::string>> files,
            bool wireless) {
    fs::path p = fs::path(sys_class_net_) / name;
    fs::create_directories(p / "device");
    if (wireless) fs::create_directories(p / "wireless");
    for (const auto& [file, content] : files) Write(p / file, content);
  }
  pid_t Sleeper() {
    // Noted for TearDown before the caller sees it, so a test that stops at a failed assertion
    // leaves no process running.
    pid_t pid = startSleeper();
    sleepers_.push_back(pid);
    return pid;
  }
  ApplyNetworkAccessPayload ApPolicy() const {
    return ApplyNetworkAccessPayload{.enabled = true,
                                     .interface_name = "wlan0",
                                     .access_mode = "wifi_ap",
                                     .mode = "nat",
                                     .wifi_ssid = "Office Net",
                                     .wifi_psk = std::string(kPassphrase),
                                     .wifi_country = "de",
                                     .wifi_channel = 11,
                                     .allowed_subnets = std::vector<std::string>{"10.8.0.0/24"}};
  }
  fs::path ApDir() const { return dir_ / "state" / "network-ap"; }
  // std::stol throws when the file holds no number, so this is for pid files a successful apply
  // has written, not for checking whether a daemon was started.
  pid_t PidIn(const fs::path& file) const { return static_cast<pid_t>(std::stol(Read(file))); }
  // The calls made from the capability question on, without the packet-filter ones.
  std::vector<std::string> APCalls() const {
    std::vector<std::string> out;
    // Once "iw list" has been seen the flag stays on, so each later call is kept in order and
    // whatever ran before that question is left out.
    bool started = false;
    for (const std::string& c : runner_->Calls()) {
      started = started || c == "iw list";
      if (started && !c.starts_with("iptables")) out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<SystemAccessExecutor> access_;
  std::vector<pid_t> sleepers_;
};

TEST(WiFiAPConfigTest, RendersWithTheDefaults) {
  // Only the interface, the name and the passphrase are given. Country US and channel 6 in the
  // expected text come from sanitizeNetworkAccessPayload, so rendering a payload that skipped it
  // would not give this result.
  ApplyNetworkAccessPayload s = sanitizeNetworkAccessPayload(
      {.interface_name = "wlan0", .wifi_ssid = "Net", .wifi_psk = "12345678"});
  EXPECT_EQ(renderHostapdConfig(s),
            "interface=wlan0\ndriver=nl80211\nssid=Net\ncountry_code=US\nhw_mode=g\nchannel=6\n"
            "ieee80211d=1\nwmm_enabled=1\nauth_algs=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\n"
            "rsn_pairwise=CCMP\nwpa_passphrase=12345678\n");
  // port=0 turns off the DNS side of dnsmasq, leaving DHCP. The clients therefore get public
  // resolvers through option 6, while option 3 makes the access point's own address their router.
  EXPECT_EQ(renderDnsmasqConfig("10.77.0.1", s),
            "interface=wlan0\nbind-interfaces\nport=0\ndomain-needed\nbogus-priv\n"
            "dhcp-range=10.77.0.50,10.77.0.200,12h\ndhcp-option=3,10.77.0.1\n"
            "dhcp-option=6,1.1.1.1,8.8.8.8\n");
}

TEST_F(WiFiAPTest, PIDFilesThatNameNoProcessSendNoSignal) {
  pid_t alive = Sleeper();
  // These contents matter because kill gives some numbers a special meaning: 0 signals the
  // caller's own process group, a negative number a whole group, and 1 is init. The last one
  // starts with the pid of a live process, so reading only the leading digits would kill it.
  for (std::string content :
       std::vector<std::string>{"1", "0", "-5", "text", "", std::to_string(alive) + "x"}) {
    Write(dir_ / "x.pid", content);
    // Having nothing to stop counts as success, for a useless file as for a missing one. That the
    // sleeper is still alive is checked after the loop.
    EXPECT_TRUE(stopProcessByPIDFile((dir_ / "x.pid").string())) << content;
  }
  EXPECT_TRUE(stopProcessByPIDFile((dir_ / "missing.pid").string()));
  EXPECT_FALSE(testsupport::ProcessGone(alive));
  // Blanks and a newline around the number are fine, as daemons write their pid files with a line
  // end.
  Write(dir_ / "x.pid", " " + std::to_string(alive) + "\n");
  EXPECT_TRUE(stopProcessByPIDFile((dir_ / "x.pid").string()));
  ::waitpid(alive, nullptr, 0);
  EXPECT_TRUE(testsupport::ProcessGone(alive));
}

TEST_F(WiFiAPTest, BringUpWritesTheConfigurationsAndStartsTheDaemonsInOrder) {
  REQUIRE_NAMESPACE();
  auto r = access_->ApplyNetworkAccess(ctx_, ApPolicy());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->access_mode, "wifi_ap");
  const std::string conf = (ApDir() / "hostapd-wlan0.conf").string();
  const std::string dconf = (ApDir() / "dnsmasq-wlan0.conf").string();
  const std::string pid = (ApDir() / "hostapd-wlan0.pid").string();
  const std::string dpid = (ApDir() / "dnsmasq-wlan0.pid").string();
  EXPECT_EQ(Read(conf),
            "interface=wlan0\ndriver=nl80211\nssid=Office Net\ncountry_code=DE\nhw_mode=g\n"
            "channel=11\nieee80211d=1\nwmm_enabled=1\nauth_algs=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\n"
            "rsn_pairwise=CCMP\nwpa_passphrase=correct horse\n");
  // The hostapd configuration holds the passphrase, so only its owner may read it. The dnsmasq one
  // holds no secret and may be read by others.
  EXPECT_EQ(Mode(conf), 0600u);
  EXPECT_NE(Read(dconf).find("dhcp-option=3,10.77.0.1\n"), std::string::npos);
  EXPECT_EQ(Mode(dconf), 0644u);
  // The whole sequence is compared, since the order is the point: the link is down while the type
  // changes, the address is set before the link comes up, and both come before the daemons. The
  // first two iw and ip steps clean up after an earlier run even when there was none.
  EXPECT_EQ(APCalls(), (std::vector<std::string>{
                           "iw list",
                           "iw dev wlan0 set type managed",  // any earlier access point stops
                           "ip addr flush dev wlan0",
                           "ip link set wlan0 down",
                           "iw dev wlan0 set type __ap",
                           "ip addr flush dev wlan0",
                           "ip addr add 10.77.0.1/24 dev wlan0",
                           "ip link set wlan0 up",
                           "hostapd -B -P " + pid + " " + conf,
                           "dnsmasq --conf-file=" + dconf + " --pid-file=" + dpid,
                       }));
  // The calls alone do not show their effect; this asks the real ip in the namespace whether the
  // address is there.
  auto addr = ns->Exec({"ip", "-o", "-4", "addr", "show", "dev", "wlan0"});
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->find("inet 10.77.0.1/24"), std::string::npos) << *addr;
  EXPECT_FALSE(testsupport::ProcessGone(PidIn(pid)));
  EXPECT_FALSE(testsupport::ProcessGone(PidIn(dpid)));
  // The policy is saved to this file, and the passphrase must not be saved with it.
  EXPECT_EQ(Read(dir_ / "state" / "network-access.state").find(kPassphrase), std::string::npos);
}

TEST_F(WiFiAPTest, ASecondBringUpStopsTheFirstDaemons) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, ApPolicy()));
  // Both pids are read before the second apply, which writes its new daemons into the same pid
  // files.
  pid_t first = PidIn(ApDir() / "hostapd-wlan0.pid");
  pid_t first_dhcp = PidIn(ApDir() / "dnsmasq-wlan0.pid");
  ASSERT_TRUE(access_->ApplyNetworkAccess(ctx_, ApPolicy()));
  pid_t second = PidIn(ApDir() / "hostapd-wlan0.pid");
  EXPECT_NE(first, second);
  // The old daemons may take a moment to go, so this looks every 10 ms for up to 2 seconds. The
  // loop ends either way, and the checks below decide.
  for (int i = 0;
       i < 200 && !(testsupport::ProcessGone(first) && testsupport::ProcessGone(first_dhcp)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(testsupport::ProcessGone(first));
  EXPECT_TRUE(testsupport::ProcessGone(first_dhcp));
  EXPECT_FALSE(testsupport::ProcessGone(second));
}

TEST_F(WiFiAPTest, DisablingStopsEveryAccessPointThisAgentRuns) {
  REQUIRE_NAMESPACE();
  pid_t wlan0 = Sleeper(), wlan1 = Sleeper(), wlan2_dhcp = Sleeper();
  // Pid files are all the agent has to go by here: the request names no interface, and wlan1 is
  // not even in the fake tree. Each hostapd pid file stands for one access point to stop.
  Write(ApDir() / "hostapd-wlan0.pid", std::to_string(wlan0));
  Write(ApDir() / "hostapd-wlan1.pid", std::to_string(wlan1));
  Write(ApDir() / "hostapd-wlan1.conf", "x");
  Write(ApDir() / "dnsmasq-wlan2.pid", std::to_string(wlan2_dhcp));  // no radio: not ours to stop
  auto r = access_->ApplyNetworkAccess(ctx_, {.enabled = false});
  ASSERT_TRUE(r) << r.error().Text();
  // The agent sends the signal, but the sleepers are children of this process and remain as
  // zombies until they are waited for here.
  for (pid_t pid : {wlan0, wlan1}) {
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(testsupport::ProcessGone(pid));
  }
  EXPECT_FALSE(testsupport::ProcessGone(wlan2_dhcp));
  EXPECT_FALSE(fs::exists(ApDir() / "hostapd-wlan0.pid"));
  EXPECT_FALSE(fs::exists(ApDir() / "hostapd-wlan1.conf"));
  EXPECT_TRUE(fs::exists(ApDir() / "dnsmasq-wlan2.pid"));
  // One reset for each interface with a hostapd pid file, in name order, and none for wlan2.
  auto iw = runner_->Calls("iw");
  EXPECT_EQ(iw, (std::vector<std::string>{"iw dev wlan0 set type managed",
                                          "iw dev wlan1 set type managed"}));
}

TEST_F(WiFiAPTest, Refusals) {
  REQUIRE_NAMESPACE();
  struct Case {
    const char* name;
    // Works on a fresh copy of ApPolicy(), so each refusal comes from this one change.
    std::function<void(ApplyNetworkAccessPayload&)> change;
    const char* error;
  } cases[] = {
      {"wired interface", [](auto& p) { p.interface_name = "lan0"; },
       "interface lan0 is not wireless"},
      {"no ssid", [](auto& p) { p.wifi_ssid = " "; }, "wifi_ssid is required for wifi_ap mode"},
      {"7-byte passphrase", [](auto& p) { p.wifi_psk = "1234567"; },
       "wifi_psk must be at least 8 characters"},
      {"channel 14", [](auto& p) { p.wifi_channel = 14; }, "wifi_channel must be in range 1..13"},
      {"subnet without prefix", [](auto& p) { p.wifi_subnet = "10.77.0.1"; },
       "wifi_subnet must be valid IPv4 CIDR"},
      {"IPv6 subnet", [](auto& p) { p.wifi_subnet = "fd00::1/64"; },
       "wifi_subnet must be valid IPv4 CIDR"},
      {"bad first address", [](auto& p) { p.wifi_dhcp_start = "10.77.0.x"; },
       "wifi_dhcp_start must be valid IPv4 address"},
      {"IPv6 last address", [](auto& p) { p.wifi_dhcp_end = "fd00::9"; },
       "wifi_dhcp_end must be valid IPv4 address"},
  };
  // Taken once before the loop: a refused policy must leave the packet filter as it was, so the
  // same text holds for each case.
  const std::string before = ns->PacketFilter();
  for (const auto& c : cases) {
    ApplyNetworkAccessPayload p = ApPolicy();
    c.change(p);
    auto r = access_->ApplyNetworkAccess(ctx_, p);
    ASSERT_FALSE(r) << c.name;
    // Only the end is compared; the ": " in front makes sure that the reason stands as a part of
    // its own behind the context the executor adds.
    EXPECT_TRUE(r.error().Text().ends_with(std::string(": ") + c.error)) << r.error().Text();
    EXPECT_EQ(r.error().Text().find(kPassphrase), std::string::npos);
    EXPECT_FALSE(fs::exists(ApDir() / "hostapd-wlan0.conf")) << c.name;
    EXPECT_EQ(ns->PacketFilter(), before) << c.name;
  }
  // The other side of the limit: 7 bytes were refused above, and 8 must be enough for the apply to
  // go through.
  ApplyNetworkAccessPayload eight = ApPolicy();
  eight.wifi_psk = "12345678";
  EXPECT_TRUE(access_->ApplyNetworkAccess(ctx_, eight));

  doubles_->Answer("iw list", "Supported interface modes:\n\t * managed\n\t * monitor\n");
  auto no_ap = access_->ApplyNetworkAccess(ctx_, ApPolicy());
  ASSERT_FALSE(no_ap);
  EXPECT_TRUE(no_ap.error().Text().ends_with(": host does not report AP mode support via iw list"));
}

TEST_F(WiFiAPTest, AFailingDaemonShowsItsOutputWithoutThePassphrase) {
  REQUIRE_NAMESPACE();
  const std::string before = ns->PacketFilter();
  // The double quotes the passphrase in its output and exits with 1, as a daemon may when it
  // complains about a configuration line. That output goes into the error, so the secret has to be
  // replaced there.
  doubles_->Answer("hostapd", "Line 13: invalid WPA passphrase 'correct horse'", 1);
  auto r = access_->ApplyNetworkAccess(ctx_, ApPolicy());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with(
      ": start hostapd: exit status 1 (Line 13: invalid WPA passphrase '[redacted]')"))
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find(kPassphrase), std::string::npos);
  // The failed apply stops what it started and puts the packet filter back.
  EXPECT_FALSE(fs::exists(ApDir() / "hostapd-wlan0.conf"));
  EXPECT_EQ(ns->PacketFilter(), before);
}

TEST_F(WiFiAPTest, AnAbandonedApplyKillsItsToolAndStillRestores) {
  REQUIRE_NAMESPACE();
  const std::string before = ns->PacketFilter();
  doubles_->Sleep("hostapd", 60);
  auto request = base::Context::WithCancel(ctx_);
  // Cancels only once the hostapd double is running, so the cancel hits the tool and not an
  // earlier step. After 2000 waits of 5 ms, about 10 seconds, it cancels anyway, so a daemon that
  // never starts makes the test fail instead of hang.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && doubles_->Sleepers().empty(); ++i) std::this_thread::sleep_for(5ms);
    request->Cancel();
  });
  auto r = access_->ApplyNetworkAccess(request, ApPolicy());
  // Joined before the first assertion: a fatal one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("start hostapd: signal: killed: context canceled"),
            std::string::npos)
      << r.error().Text();
  ASSERT_EQ(doubles_->Sleepers().size(), 1u);
  EXPECT_TRUE(testsupport::ProcessGone(doubles_->Sleepers()[0]));
  // The restore has to work although the request's context is already cancelled by then.
  EXPECT_EQ(ns->PacketFilter(), before);
  // hostapd comes before dnsmasq, so an apply cut short there must not have started the DHCP
  // server.
  EXPECT_EQ(doubles_->CallLines("dnsmasq"), std::vector<std::string>{});
}

TEST_F(WiFiAPTest, InterfaceListing) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(ns->AddVethPair("eth0", "eth0peer"));
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "10.0.0.38/24", "dev", "eth0"}));
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "10.0.1.38/24", "dev", "eth0"}));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "default", "via", "10.0.0.1", "dev", "eth0"}));
  Fake("eth0",
       {{"operstate", "up\n"},
        {"carrier", "1\n"},
        {"mtu", "1500\n"},
        {"address", "00:11:22:33:44:55\n"},
        {"speed", "1000\n"}},
       false);
  // An mtu that is no number must read as 0 and not make the listing fail. The other attribute
  // files are missing altogether, and the interface is still listed.
  Fake("wlan1", {{"mtu", "x"}}, true);
  Fake("bridge0", {}, false);                                 // not a physical name
  Fake("veth1a2b", {}, false);                                // nor this
  fs::create_directories(fs::path(sys_class_net_) / "eth1");  // no "device": virtual
  fs::create_directories(fs::path(sys_class_net_) / "lo");
  auto list = access_->ListNetworkInterfaces(ctx_);
  ASSERT_TRUE(list && list->has_value()) << (list ? "" : list.error().Text());
  std::vector<std::string> names;
  for (const auto& n : **list) names.push_back(n.name);
  // The names come out sorted, and the lookups by index below rely on it: 0 is eth0, 2 is wlan0
  // and 3 is wlan1.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "lan0", "wlan0", "wlan1"}));
  const NetworkInterface& eth0 = (**list)[0];
  EXPECT_EQ(eth0.display_name, "eth0");
  EXPECT_TRUE(eth0.physical);
  EXPECT_FALSE(eth0.wireless);
  EXPECT_FALSE(eth0.ap_capable);
  EXPECT_TRUE(eth0.default_route);
  EXPECT_EQ(eth0.oper_state, "up");
  EXPECT_TRUE(eth0.carrier);
  EXPECT_EQ(eth0.mtu, 1500);
  EXPECT_EQ(eth0.speed_mbps, 1000);
  EXPECT_EQ(eth0.mac_address, "00:11:22:33:44:55");
  EXPECT_EQ(eth0.ipv4_cidrs, (std::vector<std::string>{"10.0.0.38/24", "10.0.1.38/24"}));
  const NetworkInterface& wlan0 = (**list)[2];
  EXPECT_TRUE(wlan0.wireless);
  // Being able to run an access point takes both a wireless card and the AP mode in the answer of
  // iw; eth0 got the same answer and is not capable.
  EXPECT_TRUE(wlan0.ap_capable);
  EXPECT_FALSE(wlan0.carrier);
  EXPECT_EQ(wlan0.speed_mbps, 0);
  EXPECT_TRUE((**list)[3].ap_capable);
  EXPECT_EQ((**list)[3].mtu, 0);
  // Two wireless cards are listed, yet iw is asked once and its answer serves both.
  EXPECT_EQ(runner_->Calls("iw"), std::vector<std::string>{"iw list"});  // one question only
}

}  // namespace
}  // namespace agent
