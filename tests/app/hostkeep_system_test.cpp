// The hostkeep program on the host-acting executor, driven over its socket with the agent
// client: its three directories and socket in a temporary directory, the doubles of systemctl,
// journalctl and the other tools no test machine has first on its PATH, and, for the
// packet-filter commands, the whole program inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hostlink/agent_client.h"
#include "support/host_doubles.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRender =
    "[Unit]\n"
    "Description=Office\n"
    "[Service]\n"
    "ExecStart=/usr/sbin/sstpc --user alice --password s3cret --tls-ext vpn.example noauth\n"
    "ExecStartPost=/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class HostkeepSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hostkeep-system-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / "doubles").string());
    socket_ = (dir_ / "run" / "hostkeep.sock").string();
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Log();
    }
    agent_.reset();
    doubles_.reset();
    ns_.reset();
    fs::remove_all(dir_);
  }

  // Starts hostkeep on the system executor (HOSTKEEP_EXECUTOR unset), inside `ns` when set.
  void StartAgent() {
    std::string program = HOSTKEEP_BIN;
    if (ns_) {
      program = (dir_ / "hostkeep-in-netns").string();
      ASSERT_TRUE(ns_->WriteLauncher(program, HOSTKEEP_BIN));
    }
    std::vector<std::string> env = doubles_->Env();
    env.push_back("HOSTKEEP_SOCKET=" + socket_);
    env.push_back("HOSTKEEP_SYSTEMD_UNITS_DIR=" + (dir_ / "units").string());
    env.push_back("HOSTKEEP_MONITOR_DIR=" + (dir_ / "monitor").string());
    env.push_back("HOSTKEEP_STATE_DIR=" + (dir_ / "state").string());
    agent_ = std::make_unique<testsupport::ChildProcess>(
        program, env, std::vector<std::string>{"HOSTKEEP_", "PATH=", "TOOL_DOUBLES_DIR="},
        (dir_ / "hostkeep.log").string());
    ASSERT_TRUE(agent_->Started());
    // The socket file appears before the agent listens on it: wait for a connection.
    ASSERT_TRUE(testsupport::WaitForUnixSocket(socket_, 5s)) << agent_->Log();
    client_ = hostlink::AgentClient::New(socket_);
  }

  fs::path dir_;
  std::string socket_;
  std::unique_ptr<testsupport::HostDoubles> doubles_;
  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
  std::shared_ptr<hostlink::AgentClient> client_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(HostkeepSystemTest, NodeCommandsWriteTheFilesAndDriveSystemctl) {
  doubles_->ServeUnits({{"sstpOffice.service", "active", "enabled"}});
  doubles_->Answer("journalctl", "log one\nlog two");
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  auto created = client_->CreateNode(ctx_, "job_1",
                                     {.NodeID = "sstp_office",
                                      .UnitName = "sstpOffice.service",
                                      .UnitRender = std::string(kRender),
                                      .RemoteSubnet = "10.1.0.0/24",
                                      .RemoteGateway = "10.1.0.1",
                                      .MonitorConfigRender = "check=1\n"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->SystemdState, "active");
  EXPECT_EQ(created->JournalExcerpt, (std::vector<std::string>{"log one", "log two"}));
  EXPECT_EQ(readAll(dir_ / "units" / "sstpOffice.service"), kRender);
  EXPECT_EQ(modeOf(dir_ / "units" / "sstpOffice.service"), 0600u);
  EXPECT_EQ(readAll(dir_ / "monitor" / "sstp_office.conf"), "check=1\n");
  EXPECT_EQ(readAll(dir_ / "state" / "sstp_office.route"), "10.1.0.0/24\n10.1.0.1\n");

  auto nodes = client_->ListNodes(ctx_, "list");
  ASSERT_TRUE(nodes) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].NodeID, "sstp_office");
  EXPECT_EQ((*nodes)[0].Host, "vpn.example");
  EXPECT_EQ((*nodes)[0].StartupPolicy, "enabled");
  EXPECT_EQ((*nodes)[0].RemoteSubnet, "10.1.0.0/24");

  auto logs = client_->GetNodeLogs(ctx_, "logs", "sstp_office", "sstpOffice.service", "", 500);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(logs->Source, "journal");
  ASSERT_TRUE(
      client_->ControlNodeService(ctx_, "stop", "sstp_office", "sstpOffice.service", " stop "));
  auto refused = client_->CreateNode(
      ctx_, "bad", {.NodeID = "bad", .UnitName = "sstpBad.service", .UnitRender = "[Unit]"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "agent create-node failed: internal_error: invalid node_id");

  auto deleted = client_->DeleteNode(ctx_, "job_2", "sstp_office", "sstpOffice.service");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->SystemdState, "inactive");
  EXPECT_FALSE(fs::exists(dir_ / "units" / "sstpOffice.service"));

  EXPECT_EQ(doubles_->CallLines("systemctl"),
            (std::vector<std::string>{
                "systemctl daemon-reload", "systemctl enable --now sstpOffice.service",
                "systemctl is-active sstpOffice.service",
                "systemctl show --property=Id,ActiveState,UnitFileState sstpOffice.service",
                "systemctl stop sstpOffice.service", "systemctl is-active sstpOffice.service",
                "systemctl disable --now sstpOffice.service", "systemctl daemon-reload"}));
  EXPECT_EQ(doubles_->CallLines("journalctl"),
            (std::vector<std::string>{"journalctl -u sstpOffice.service -n 10 --no-pager",
                                      "journalctl -u sstpOffice.service -n 50 --no-pager",
                                      "journalctl -u sstpOffice.service -n 10 --no-pager"}));
  EXPECT_EQ(doubles_->CallLines("sstpc"), std::vector<std::string>{});

  auto metrics = client_->GetHostMetrics(ctx_, "metrics");
  ASSERT_TRUE(metrics) << metrics.error().Text();
  EXPECT_GT(metrics->MemoryTotalBytes, 0u);

  // Nothing the agent logs carries the tunnel password.
  EXPECT_EQ(agent_->Log().find("s3cret"), std::string::npos);
}

// A host with a thousand tunnels, each tool run taking as long to start as a real one: the
// listing comes back within the controller's limit for one call, from a few runs.
TEST_F(HostkeepSystemTest, AThousandUnitsListWithinTheControllersLimit) {
  constexpr int kUnits = 1000;
  std::vector<testsupport::HostDoubles::Unit> served;
  std::string table = "default via 192.0.2.1 dev eth0 \n";
  fs::create_directories(dir_ / "units");
  const char* states[] = {"active", "failed", "activating", "inactive"};
  for (int i = 0; i < kUnits; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sstpTun%04d.service", i);
    std::string subnet = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
    std::ofstream(dir_ / "units" / name)
        << "[Service]\nExecStart=/usr/sbin/sstpc --user u --password p --tls-ext vpn" << i
        << ".example noauth\nExecStartPost=/usr/sbin/ip route add " << subnet
        << " via 10.255.0.1\n";
    served.push_back({name, states[i % 4], i % 3 == 0 ? "disabled" : "enabled"});
    if (i % 2 == 0) table += subnet + " via 10.255.0.1 dev ppp" + std::to_string(i) + " \n";
  }
  doubles_->ServeUnits(served);
  doubles_->ServeRoutes(table);
  doubles_->SetCallDelay(5ms);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_EQ(client_->kCallTimeout, 15s);

  auto nodes = client_->ListNodes(ctx_, "list");
  ASSERT_TRUE(nodes) << nodes.error().Text() << agent_->Log();
  ASSERT_EQ(nodes->size(), static_cast<size_t>(kUnits));
  for (int i = 0; i < kUnits; ++i) {
    const domain::LiveNode& n = (*nodes)[static_cast<size_t>(i)];
    ASSERT_EQ(n.UnitName, served[static_cast<size_t>(i)].name);
    ASSERT_EQ(n.SystemdState, served[static_cast<size_t>(i)].active_state) << n.UnitName;
    ASSERT_EQ(n.StartupPolicy, served[static_cast<size_t>(i)].unit_file_state) << n.UnitName;
    ASSERT_EQ(n.RoutePresentActual, i % 2 == 0) << n.UnitName;
    ASSERT_EQ(n.Host, "vpn" + std::to_string(i) + ".example") << n.UnitName;
  }
  EXPECT_LE(doubles_->Calls().size(), 3u + kUnits / 200) << doubles_->Calls().size();
}

TEST_F(HostkeepSystemTest, PacketFilterCommandsInsideANamespace) {
  if (std::string why = testsupport::RootWhyNot(); !why.empty()) GTEST_SKIP() << why;
  auto created = testsupport::NetNamespace::Create();
  ASSERT_TRUE(created) << created.error().Text();
  ns_ = std::move(*created);
  ASSERT_TRUE(ns_->AddVethPair("wan0", "wan0peer"));
  ASSERT_TRUE(ns_->AddVethPair("lan0", "lan0peer"));
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "wan0"}));
  ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "wan0"}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  const std::string rule =
      "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination "
      "10.1.0.10:80";
  auto applied = client_->ApplyNAT(ctx_, "job_3", "job_3",
                                   "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n"
                                   ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n" +
                                       rule + "\nCOMMIT\n",
                                   "", 0);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->RulesApplied, 1);
  EXPECT_NE(ns_->PacketFilter().find(rule), std::string::npos);
  auto rules = client_->ListNATRules(ctx_, "rules");
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].ExternalPort, 8080);
  auto backups = client_->ListNATBackups(ctx_, "backups");
  ASSERT_TRUE(backups && backups->size() == 1u);
  EXPECT_TRUE((*backups)[0].Name.ends_with("-job_3.rules"));
  auto rolled = client_->RollbackNAT(ctx_, "job_4", "");
  ASSERT_TRUE(rolled) << rolled.error().Text();
  EXPECT_EQ(ns_->PacketFilter().find(rule), std::string::npos);
  auto outside = client_->RollbackNAT(ctx_, "job_5", "/etc/passwd");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(),
            "agent rollback-nat failed: iptables_error: backup path is outside managed nat "
            "backup dir");

  auto uplinks = client_->ListDefaultRouteInterfaces(ctx_, "uplinks");
  ASSERT_TRUE(uplinks) << uplinks.error().Text();
  EXPECT_EQ(*uplinks, std::vector<std::string>{"wan0"});
  domain::AccessApplyRequest policy{.Enabled = true,
                                    .InterfaceName = "lan0",
                                    .Mode = "nat",
                                    .AllowedSubnets = std::vector<std::string>{"10.8.0.0/24"}};
  auto shared = client_->ApplyNetworkAccess(ctx_, "job_6", policy);
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(shared->RulesApplied, 3 + 3 + 4);
  EXPECT_EQ(ns_->PacketFilter(), R"(*mangle
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:SSTP_ACCESS_MSS - [0:0]
-A FORWARD -j SSTP_ACCESS_MSS
-A SSTP_ACCESS_MSS -d 10.8.0.0/24 -i lan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu
-A SSTP_ACCESS_MSS -i lan0 -o wan0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu
COMMIT
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:SSTP_ACCESS_FORWARD - [0:0]
-A FORWARD -j SSTP_ACCESS_FORWARD
-A SSTP_ACCESS_FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A SSTP_ACCESS_FORWARD -d 10.8.0.0/24 -i lan0 -j ACCEPT
-A SSTP_ACCESS_FORWARD -i lan0 -o wan0 -j ACCEPT
COMMIT
*nat
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:SSTP_ACCESS_NAT - [0:0]
-A POSTROUTING -j SSTP_ACCESS_NAT
-A SSTP_ACCESS_NAT -d 10.8.0.0/24 -i lan0 -j MASQUERADE
-A SSTP_ACCESS_NAT -i lan0 -o wan0 -j MASQUERADE
COMMIT
)");
  policy.Enabled = false;
  ASSERT_TRUE(client_->ApplyNetworkAccess(ctx_, "job_7", policy));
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

TEST_F(HostkeepSystemTest, AClosedConnectionKillsTheSlowTool) {
  doubles_->Sleep("journalctl", 60);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // The client gives up after half a second and closes its connection.
  auto impatient = hostlink::AgentClient::New(socket_, 500ms);
  auto logs = impatient->GetNodeLogs(ctx_, "slow", "sstp_office", "sstpOffice.service", "", 10);
  ASSERT_FALSE(logs);
  ASSERT_EQ(doubles_->Sleepers().size(), 1u);
  pid_t journal = doubles_->Sleepers()[0];
  for (int i = 0; i < 1000 && !testsupport::ProcessGone(journal); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(testsupport::ProcessGone(journal)) << "journalctl double still runs";
  // The agent lives on and answers the next request.
  doubles_->Answer("journalctl", "fine");
  std::filesystem::remove(dir_ / "doubles" / "answers" / "journalctl.sleep");
  auto next = client_->GetNodeLogs(ctx_, "next", "sstp_office", "sstpOffice.service", "", 10);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Lines, std::vector<std::string>{"fine"});
}

}  // namespace
