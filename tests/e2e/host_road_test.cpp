// The whole road on a real host stack: hostkeep on its host-acting executor inside a network
// namespace of the test's own (veth pairs, one of them ppp0, the real ip and packet-filter tools;
// doubles only for systemctl and journalctl, which no container has), vpndeck on the host's
// loopback talking to it over its socket, and everything driven through vpndeck's HTTP API.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "namespace_host.h"
#include "panel_api.h"
#include "support/host_doubles.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::PanelApi;
using testsupport::ChildProcess;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HostRoadTest : public e2e::NamespaceHostTest {
 protected:
  void SetUp() override {
    NamespaceHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // wan0 carries the default route (the uplink that access sharing masquerades to), lan0 is
    // the wired interface to share, ppp0 stands for a node's tunnel interface.
    ASSERT_TRUE(ns_->AddVethPair("wan0", "wan0peer"));
    ASSERT_TRUE(ns_->AddVethPair("lan0", "lan0peer"));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "wan0"}));
    ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "wan0"}));
    ASSERT_TRUE(ns_->AddVethPair("ppp0", "ppp0peer"));
  }

  // Creates the node "office-main" (unit sstpOfficeMain.service, subnet 10.20.0.0/24 up through
  // ppp0) and waits for its job; the job object.
  base::json::Value CreateOfficeNode() {
    auto created = api_->Call(
        "POST", "/api/v1/nodes",
        R"({"code":"office-main","display_name":"Office","host":"vpn.example.net",)"
        R"("username":"alice","password":"s3cret","route":{"remote_subnet":"10.20.0.0/24",)"
        R"("remote_gateway":"10.20.0.1"},"monitor":{"enabled":true}})");
    return api_->WaitJob(PanelApi::Accepted(created));
  }

  // Waits up to ten seconds until `holds` is true of the namespace's packet filter.
  bool FilterUntil(const std::function<bool(const std::string&)>& holds) {
    for (int i = 0; i < 200; ++i) {
      if (holds(ns_->PacketFilter())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Queues an action with the reason "e2e" and waits for its job; the job's final status.
  std::string RunAction(const std::string& path) {
    auto job = api_->WaitJob(PanelApi::Accepted(api_->Call("POST", path, R"({"reason":"e2e"})")));
    EXPECT_EQ(PanelApi::Field(job, {"error_message"}), "<missing>") << path;
    return PanelApi::Field(job, {"status"});
  }

  // The namespace's nat table as iptables-save prints it, without comments.
  std::string NatTable() const {
    const std::string all = ns_->PacketFilter();
    const size_t begin = all.find("*nat");
    if (begin == std::string::npos) return "";
    const size_t end = all.find("COMMIT", begin);
    return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  static std::vector<std::string> DNATLines(const std::string& table) {
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
      if (line.find("-j DNAT") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(HostRoadTest, NodeReachesTheHostAndLeavesIt) {
  const std::string unit = "sstpOfficeMain.service";
  doubles_->Answer("systemctl is-active " + unit, "active");
  doubles_->Answer("systemctl is-enabled " + unit, "enabled");
  doubles_->Answer("journalctl", "sstpc: connected");
  // The tunnel's route, as the unit's start-post line would add it through ppp0.
  ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "10.20.0.0/24", "dev", "ppp0"}));
  ASSERT_NO_FATAL_FAILURE(StartBoth());

  auto job = CreateOfficeNode();
  ASSERT_EQ(PanelApi::Field(job, {"status"}), "succeeded")
      << PanelApi::Field(job, {"error_message"});

  EXPECT_EQ(readAll(dir_ / "units" / unit),
            "[Unit]\n"
            "Description = sstp coonection\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "RemainAfterExit=true\n"
            "ExecStart=/usr/sbin/sstpc --user alice --password s3cret --tls-ext vpn.example.net "
            "noauth\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "Restart=on-failure\n"
            "RestartSec=60s\n"
            "ExecStartPost=/usr/bin/sleep 5\n"
            "ExecStartPost=/usr/sbin/ip route add 10.20.0.0/24 via 10.20.0.1\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(readAll(dir_ / "monitor" / "sstp_office_main.conf"),
            "node=sstp_office_main\nhost=vpn.example.net\nmonitor_enabled=true\n");
  auto calls = doubles_->CallLines("systemctl");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable --now " + unit,
                                      "systemctl is-active " + unit}));

  // The live merge sees the unit active and the route up through ppp0.
  auto details = api_->Call("GET", "/api/v1/nodes/sstp_office_main", "");
  ASSERT_EQ(details.status, 200) << details.body;
  EXPECT_EQ(details.body.find("s3cret"), std::string::npos);
  auto d = PanelApi::Json(details);
  EXPECT_EQ(PanelApi::Field(d, {"data", "runtime_state", "effective_status"}), "healthy")
      << details.body;
  std::string version = PanelApi::Field(d, {"data", "node", "version"});

  doubles_->ClearCalls();
  doubles_->Answer("systemctl is-active " + unit, "inactive", 3);
  job = api_->WaitJob(
      PanelApi::Accepted(api_->Call("DELETE", "/api/v1/nodes/sstp_office_main",
                                    R"({"version":)" + version + R"(,"mode":"delete"})")));
  EXPECT_EQ(PanelApi::Field(job, {"status"}), "succeeded")
      << PanelApi::Field(job, {"error_message"});
  EXPECT_FALSE(fs::exists(dir_ / "units" / unit));
  EXPECT_FALSE(fs::exists(dir_ / "monitor" / "sstp_office_main.conf"));
  calls = doubles_->CallLines("systemctl");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl disable --now " + unit), calls.end())
      << ::testing::PrintToString(calls);
  EXPECT_EQ(api_->Call("GET", "/api/v1/nodes/sstp_office_main", "").status, 404);

  // Neither program wrote the tunnel password to its log.
  EXPECT_EQ(agent_->Log().find("s3cret"), std::string::npos);
  EXPECT_EQ(panel_->Log().find("s3cret"), std::string::npos);
}

// Sharing the live tunnels with lan0 in nat mode puts the three managed chains into the real
// packet filter; disabling the policy takes them out again. The dispatcher applies a changed
// policy by itself.
TEST_F(HostRoadTest, AccessSharingInNatModeOnTheVeth) {
  doubles_->Answer("systemctl is-active sstpOfficeMain.service", "active");
  ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "10.20.0.0/24", "dev", "ppp0"}));
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  auto node_job = CreateOfficeNode();
  ASSERT_EQ(PanelApi::Field(node_job, {"status"}), "succeeded");
  const std::string before = ns_->PacketFilter();
  ASSERT_EQ(before.find("SSTP_ACCESS"), std::string::npos) << before;

  auto policy = PanelApi::Json(api_->Call("GET", "/api/v1/network/access-policy", ""));
  auto saved = api_->Call("PUT", "/api/v1/network/access-policy",
                          R"({"version":)" + PanelApi::Field(policy, {"data", "version"}) +
                              R"(,"enabled":true,"interface_name":"lan0",)"
                              R"("access_mode":"wired","mode":"nat"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The dispatcher applies the changed policy by itself; the table is read once the apply has
  // ended (the policy then carries its time). The whole table is what iptables-save prints.
  ASSERT_TRUE(FilterUntil([&](const std::string&) {
    auto p = PanelApi::Json(api_->Call("GET", "/api/v1/network/access-policy", ""));
    return PanelApi::Field(p, {"data", "last_applied_at"}) != "<missing>";
  })) << panel_->Log();
  EXPECT_EQ(ns_->PacketFilter(), R"(*mangle
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:SSTP_ACCESS_MSS - [0:0]
-A FORWARD -j SSTP_ACCESS_MSS
-A SSTP_ACCESS_MSS -d 10.20.0.0/24 -i lan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu
-A SSTP_ACCESS_MSS -i lan0 -o wan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu
COMMIT
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:SSTP_ACCESS_FORWARD - [0:0]
-A FORWARD -j SSTP_ACCESS_FORWARD
-A SSTP_ACCESS_FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A SSTP_ACCESS_FORWARD -d 10.20.0.0/24 -i lan0 -j ACCEPT
-A SSTP_ACCESS_FORWARD -i lan0 -o wan0 -j ACCEPT
COMMIT
*nat
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:SSTP_ACCESS_NAT - [0:0]
-A POSTROUTING -j SSTP_ACCESS_NAT
-A SSTP_ACCESS_NAT -d 10.20.0.0/24 -i lan0 -j MASQUERADE
-A SSTP_ACCESS_NAT -i lan0 -o wan0 -j MASQUERADE
COMMIT
)");

  // Switch sharing off with the version the apply left.
  policy = PanelApi::Json(api_->Call("GET", "/api/v1/network/access-policy", ""));
  auto disabled = api_->Call("PUT", "/api/v1/network/access-policy",
                             R"({"version":)" + PanelApi::Field(policy, {"data", "version"}) +
                                 R"(,"enabled":false,"interface_name":"lan0",)"
                                 R"("access_mode":"wired","mode":"nat"})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  auto apply = api_->Call("POST", "/api/v1/network/access-policy/apply", R"({"reason":"e2e"})");
  auto job = api_->WaitJob(PanelApi::Accepted(apply));
  EXPECT_EQ(PanelApi::Field(job, {"status"}), "succeeded")
      << PanelApi::Field(job, {"error_message"});
  ASSERT_TRUE(FilterUntil([](const std::string& f) {
    return f.find("SSTP_ACCESS") == std::string::npos;
  })) << ns_->PacketFilter();
  // The tables the chains lived in stay behind, empty.
  EXPECT_EQ(ns_->PacketFilter(), R"(*mangle
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
COMMIT
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
COMMIT
*nat
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
COMMIT
)");
}

// A port forward on the namespace's real nat table: create, preview, apply, preview again (no
// changes), move it to another port and apply (exactly one DNAT rule, on the new port), roll back
// (the table as before that apply).
// The host's save tool prints "-d 203.0.113.5/32 -p tcp -m tcp" for the rule loaded as
// "-p tcp -d 203.0.113.5": the moved forward must still claim its old live line.
TEST_F(HostRoadTest, PortForwardOnTheRealNatTable) {
  doubles_->Answer("systemctl is-active sstpOfficeMain.service", "active");
  ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "10.20.0.0/24", "dev", "ppp0"}));
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(PanelApi::Field(CreateOfficeNode(), {"status"}), "succeeded");
  ASSERT_EQ(NatTable().find("DNAT"), std::string::npos);

  auto created =
      api_->Call("POST", "/api/v1/nat/rules",
                 R"({"node_id":"sstp_office_main","name":"Camera","external_ip":"203.0.113.5",)"
                 R"("external_port":8554,"destination_ip":"10.20.0.5","destination_port":554,)"
                 R"("purpose":"rtsp","enabled":true})");
  auto job = api_->WaitJob(PanelApi::Accepted(created));
  ASSERT_EQ(PanelApi::Field(job, {"status"}), "succeeded")
      << PanelApi::Field(job, {"error_message"});
  const std::string id = PanelApi::Field(job, {"target_id"});
  auto preview = PanelApi::Json(api_->Call("GET", "/api/v1/nat/actions/preview", ""));
  EXPECT_EQ(PanelApi::Field(preview, {"data", "changed"}), "true");
  EXPECT_EQ(NatTable().find("DNAT"), std::string::npos) << "a preview changes nothing";

  ASSERT_EQ(RunAction("/api/v1/nat/actions/apply"), "succeeded");
  const std::string applied = NatTable();
  EXPECT_EQ(DNATLines(applied),
            std::vector<std::string>{"-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8554 "
                                     "-j DNAT --to-destination 10.20.0.5:554"})
      << applied;
  preview = PanelApi::Json(api_->Call("GET", "/api/v1/nat/actions/preview", ""));
  EXPECT_EQ(PanelApi::Field(preview, {"data", "changed"}), "false");
  EXPECT_EQ(PanelApi::Field(preview, {"data", "diff_render"}), "# no changes\n");

  auto rule = PanelApi::Json(api_->Call("GET", "/api/v1/nat/rules/" + id, ""));
  auto moved = api_->Call(
      "PATCH", "/api/v1/nat/rules/" + id,
      R"({"version":)" + PanelApi::Field(rule, {"data", "version"}) + R"(,"external_port":9554})");
  job = api_->WaitJob(PanelApi::Accepted(moved));
  ASSERT_EQ(PanelApi::Field(job, {"status"}), "succeeded")
      << PanelApi::Field(job, {"error_message"});
  ASSERT_EQ(RunAction("/api/v1/nat/actions/apply"), "succeeded");
  EXPECT_EQ(DNATLines(NatTable()),
            std::vector<std::string>{"-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 9554 "
                                     "-j DNAT --to-destination 10.20.0.5:554"})
      << NatTable();

  ASSERT_EQ(RunAction("/api/v1/nat/actions/rollback-last"), "succeeded");
  EXPECT_EQ(NatTable(), applied);
}

}  // namespace
