// Both real programs with the tests' own configuration backend on loopback: a node change
// reaches the backend as a verified, signed snapshot (over plain HTTP and over TLS trusted
// through the system trust store's override), the live import takes in what the memory agent
// holds, and the start-up lines tell what will happen to snapshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "support/process.h"
#include "support/test_backend.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TestBackend;

// The backend must receive this value in its bearer header while the panel's log must not hold it,
// so both checks search for this exact text. The same goes for kKey, which is given to the panel
// and to the test backend alike, as a signature can match only when both ends hold the same key.
constexpr char kToken[] = "tok-e2e-Secret";
constexpr char kKey[] = "sig-e2e-Secret";

// Gives every test its own directory with a memory agent already listening in it. The panel is
// left for the test to start, because its settings differ from test to test and the live import
// needs the agent filled beforehand.
class SnapshotImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("vpndeck-snap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an aborted run may have this very name;
    // an old database in it would change what the tests count.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socket_ = (dir_ / "hostkeep.sock").string();
    agent_ = std::make_unique<ChildProcess>(
        HOSTKEEP_BIN,
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket_, "HOSTKEEP_EXECUTOR=memory"},
        k_dropped_, (dir_ / "hostkeep.log").string());
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without an agent
    // on the socket.
    ASSERT_TRUE(testsupport::WaitForUnixSocket(socket_, 5s)) << agent_->Log();
  }

  void TearDown() override {
    // The panel goes before the agent it calls, and both go before the directory that holds the
    // socket, the logs and the database.
    panel_.reset();
    agent_.reset();
    fs::remove_all(dir_);
  }

  // Starts vpndeck with `env` besides its own; waits until it answers when `wait` is set.
  void StartPanel(std::vector<std::string> env, bool wait = true) {
    // Each start takes a fresh port and stores it in port_, so Call reaches the panel started
    // last.
    port_ = testsupport::FreeLoopbackPort();
    env.push_back("VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port_));
    env.push_back("VPNDECK_DB_PATH=" + (dir_ / "var" / "panel.db").string());
    env.push_back("HOSTKEEP_SOCKET=" + socket_);
    // Nothing in this fixture creates the file, so the path leads to no discovery data.
    env.push_back("VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string());
    // The new process is started before the assignment drops the old one. A test that restarts the
    // panel must therefore signal it and wait for its end first, or two of them would share the
    // database and the log.
    panel_ = std::make_unique<ChildProcess>(VPNDECK_BIN, env, k_dropped_,
                                            (dir_ / "vpndeck.log").string());
    if (!wait) return;
    // A thousand tries with 10ms between them give about ten seconds. Until the port is open Call
    // yields status 0, which just leads to the next try.
    for (int i = 0; i < 1000; ++i) {
      if (Call("GET", "/healthz").status == 200) return;
      std::this_thread::sleep_for(10ms);
    }
    // FAIL leaves only this function: the test is marked as failed, but its body goes on after
    // StartPanel.
    FAIL() << "vpndeck did not answer: " << panel_->Log();
  }

  // The settings for working publishing. The installation id here is the one
  // expectVerifiedNodeCreate looks for in the body, and StartUpLinesForTheBackendSettings shows
  // that a URL without such an id turns publishing off.
  std::vector<std::string> BackendEnv(const std::string& url) {
    return {"SSTP_BACKEND_URL=" + url, std::string("SSTP_BACKEND_PANEL_TOKEN=") + kToken,
            "SSTP_INSTALLATION_ID=inst-e2e", std::string("SSTP_SNAPSHOT_SIGNING_KEY=") + kKey,
            "SSTP_BACKEND_TIMEOUT=5s"};
  }

  // A transport failure comes back as status 0, which no HTTP answer carries, so callers can
  // compare the status alone.
  net::Response Call(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.target = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    auto resp = client_.Do(base::Context::Background(), req);
    return resp ? *resp : net::Response{.status = 0};
  }

  // One command straight to the memory agent over its socket.
  void AgentCommand(const std::string& name, const std::string& payload) {
    // The socket path picks the peer; the host name "unix" in the target merely completes the URL.
    net::Client agent({.unix_socket = socket_, .timeout = 10s});
    net::Request req;
    req.method = "POST";
    req.target = "http://unix/agent/v1/commands/" + name;
    // The payload is spliced in as raw text, so the caller must pass a complete JSON value and do
    // its own escaping.
    req.body = R"({"request_id":"e2e","payload":)" + payload + "}";
    auto resp = agent.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  // When the answer has no "data", the failure is recorded and an empty value returned, so the
  // caller has something to go on with instead of a null pointer.
  static base::json::Value Data(const net::Response& r) {
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v && v->Find("data") != nullptr) << r.body;
    return v && v->Find("data") != nullptr ? *v->Find("data") : base::json::Value();
  }

  // The first post the backend received with `reason`, after waiting for it.
  std::optional<testsupport::ReceivedRequest> PostWithReason(const TestBackend& backend,
                                                             const std::string& reason) {
    // The API answers a change before its snapshot has necessarily arrived, hence the polling: 500
    // rounds of 20ms, about ten seconds. Running out of rounds gives nullopt, which callers must
    // check before use.
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : backend.Requests()) {
        if (r.snapshot.reason == reason) return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Reads the log of the panel started last. The third text is the password inside kOffice, so it
  // means something only after a test has sent that node.
  void ExpectNoSecretInLog() {
    const std::string log = panel_->Log();
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }

  // Handed to both programs at each start. The prefixes cover the variables these tests set, so
  // that the caller's own environment does not decide whether publishing is on or which
  // authorities are trusted.
  const std::vector<std::string> k_dropped_ = {"HOSTKEEP_", "VPNDECK_", "SSTP_", "SSL_CERT_"};
  fs::path dir_;
  std::string socket_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> agent_, panel_;
  net::Client client_{{.timeout = 20s}};
};

// The code "office-main" comes back in the snapshot as the id "sstp_office_main": a prefix is
// added and the dash becomes an underscore.
constexpr char kOffice[] =
    R"({"code":"office-main","display_name":"Office","host":"vpn.example.net",)"
    R"("password":"s3cret","route":{"remote_subnet":"10.20.0.0/24","remote_gateway":"10.20.0.1"}})";

// The ASSERT lines end only this helper, so the calling test carries on with its log checks after
// a failure here.
void expectVerifiedNodeCreate(const std::optional<testsupport::ReceivedRequest>& post) {
  ASSERT_TRUE(post.has_value()) << "no snapshot with reason node.create";
  EXPECT_TRUE(post->snapshot.hash_ok);
  EXPECT_TRUE(post->snapshot.signature_ok);
  EXPECT_EQ(post->target, "/panel/v1/config/snapshot");
  EXPECT_EQ(post->authorization, std::string("Bearer ") + kToken);
  auto body = base::json::Parse(post->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("installation_id")->Text(), "inst-e2e");
  ASSERT_EQ(body->Find("nodes")->Items().size(), 1u);
  // An entry nests the record under "node" and keeps "route" beside it, not inside it.
  const auto& node = body->Find("nodes")->Items()[0];
  EXPECT_EQ(node.Find("node")->Find("id")->Text(), "sstp_office_main");
  EXPECT_EQ(node.Find("node")->Find("password")->Text(), "s3cret");  // the backend needs it
  EXPECT_EQ(node.Find("route")->Find("remote_subnet")->Text(), "10.20.0.0/24");
}

TEST_F(SnapshotImportTest, ANodeCreateReachesTheBackendAsAVerifiedSnapshot) {
  TestBackend backend({.signing_key = kKey});
  StartPanel(BackendEnv(backend.URL()));
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  expectVerifiedNodeCreate(PostWithReason(backend, "node.create"));
  // The wanted text stops at the colon because the backend's port is not fixed.
  EXPECT_NE(panel_->Log().find(
                R"(level=INFO msg="snapshot publishing enabled" backend=http://127.0.0.1:)"),
            std::string::npos)
      << panel_->Log();
  EXPECT_EQ(panel_->Log().find("unencrypted"), std::string::npos);  // loopback
  ExpectNoSecretInLog();
}

// The controller trusts the system's store, which OpenSSL lets SSL_CERT_FILE replace: here by
// the test's own authority.
TEST_F(SnapshotImportTest, OverTLSThroughTheSystemTrustStore) {
  // The certificate is made out to the name localhost, so the panel must be given a URL with that
  // name for the host check to pass.
  auto pki = testsupport::MakeTestPKI(dir_.string(), "", "vpndeck e2e CA", {"localhost"}, {});
  TestBackend backend({.cert_file = pki.cert_file, .key_file = pki.key_file, .signing_key = kKey});
  auto env = BackendEnv(backend.URL("localhost"));
  env.push_back("SSL_CERT_FILE=" + pki.ca_file);
  StartPanel(env);
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  expectVerifiedNodeCreate(PostWithReason(backend, "node.create"));

  // Without the override the same backend is refused, and the failure is logged at WARN.
  panel_->Signal(SIGTERM);
  // The exit must be complete before the database directory is removed and a second panel opens
  // the same paths.
  ASSERT_EQ(panel_->Wait(15s), 0) << panel_->Log();
  // Without the old store the second panel starts with no nodes, and the same create is a first
  // create again.
  fs::remove_all(dir_ / "var");
  StartPanel(BackendEnv(backend.URL("localhost")));
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  bool logged = false;
  // The create is answered with 202 even though its publishing fails, so the failure shows up only
  // in the log, some time later.
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = panel_->Log().find(R"(level=WARN msg="snapshot publish failed" reason=node.create)") !=
             std::string::npos;
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged) << panel_->Log();
  // OpenSSL's own wording shows that trust was the cause, and not, say, a refused connection.
  EXPECT_NE(panel_->Log().find("certificate verify failed"), std::string::npos);
  // The one request is from the first start: the failed handshake let nothing through, not even
  // the headers with the token.
  EXPECT_EQ(backend.Count(), 1);
  ExpectNoSecretInLog();
}

TEST_F(SnapshotImportTest, LiveImportOfWhatTheMemoryAgentHolds) {
  // The agent is filled before the panel starts. The route subnets of the two nodes matter most,
  // since the NAT rules below are matched to nodes by them.
  AgentCommand("create-node", R"({"node_id":"sstp_branch","unit_name":"sstpBranch.service",)"
                              R"("unit_render":"","route":{"remote_subnet":"10.30.0.0/24",)"
                              R"("remote_gateway":"10.30.0.1"},"monitor_config_render":""})");
  AgentCommand("create-node", R"({"node_id":"sstp_lab","unit_name":"sstpLab.service",)"
                              R"("unit_render":"","route":{"remote_subnet":"10.40.0.0/24",)"
                              R"("remote_gateway":"10.40.0.1"},"monitor_config_render":""})");
  AgentCommand(
      "apply-nat",
      R"({"nat_rules_render":"*nat\n:PREROUTING ACCEPT [0:0]\n)"
      R"(-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.30.0.5:80\n)"
      R"(-A PREROUTING -d 203.0.113.5/32 -p udp -m udp --dport 5060 -j DNAT --to-destination 10.40.0.7:5060\n)"
      R"(-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 192.168.1.1:22\n)"
      R"(COMMIT\n"})");
  TestBackend backend({.signing_key = kKey});
  StartPanel(BackendEnv(backend.URL()));

  auto first = Call("POST", "/api/v1/system/actions/import-live");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(base::json::Parse(first.body)->Find("data") != nullptr, true);
  // This is a text search, so the order of the members and the lack of spaces count as well as the
  // numbers.
  EXPECT_NE(first.body.find(R"({"imported_nodes":2,"updated_nodes":0,"imported_nat_rules":2,)"
                            R"("updated_nat_rules":0,"skipped_nat_rules":1})"),
            std::string::npos)
      << first.body;

  auto nodes = Data(Call("GET", "/api/v1/nodes"));
  ASSERT_EQ(nodes.Items().size(), 2u);
  // One rule per node shows that the two were shared out by destination and not both given to the
  // same node.
  for (const auto& n : nodes.Items()) {
    SCOPED_TRACE(n.Find("id")->Text());
    EXPECT_EQ(n.Find("nat_rules_count")->Text(), "1");
    EXPECT_EQ(n.Find("effective_status")->Text(), "healthy");
  }
  auto details = Data(Call("GET", "/api/v1/nodes/sstp_branch"));
  EXPECT_EQ(details.Find("nat_summary")->Find("rules_count")->Text(), "1");

  // PostWithReason returns the first match, so this must be the state after the first import.
  auto post = PostWithReason(backend, "system.import_live");
  ASSERT_TRUE(post.has_value());
  EXPECT_TRUE(post->snapshot.signature_ok);
  auto body = base::json::Parse(post->body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->Find("nodes")->Items().size(), 2u);
  EXPECT_EQ(body->Find("nat_rules")->Items().size(), 2u);
  // The details merge the live view over the store; the stored record says where it came from.
  EXPECT_EQ(body->Find("nodes")->Items()[0].Find("node")->Find("source_of_truth_status")->Text(),
            "imported_live");

  // The same nodes and rules are found again and count as updated, not imported. The rule without
  // a node was not stored the first time, so it is skipped once more.
  auto second = Call("POST", "/api/v1/system/actions/import-live");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"({"imported_nodes":0,"updated_nodes":2,"imported_nat_rules":0,)"
                             R"("updated_nat_rules":2,"skipped_nat_rules":1})"),
            std::string::npos)
      << second.body;
  auto audit = Data(Call("GET", "/api/v1/audit/logs"));
  // Two imports make two entries: the nodes and rules taken in add none of their own.
  ASSERT_EQ(audit.Items().size(), 2u);
  EXPECT_EQ(audit.Items()[0].Find("action")->Text(), "system.import_live");

  // With the agent gone the import fails whole and says why.
  agent_->Signal(SIGKILL);
  // Waiting for the end makes sure that the next call meets a dead agent and not one still dying.
  agent_->Wait(5s);
  auto failed = Call("POST", "/api/v1/system/actions/import-live");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find(R"("code":"import_failed")"), std::string::npos) << failed.body;
}

// StartPanel returns once /healthz answers and the log is then read a single time, so these lines
// must be written before the panel begins to serve.
TEST_F(SnapshotImportTest, StartUpLinesForTheBackendSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;  // a line the log must hold
  };
  // No case creates a node, so nothing is published to these addresses. In the raw strings the
  // backslashes before the quotes are part of the wanted text, as the logger escapes quotes inside
  // a value.
  const std::vector<Case> cases = {
      {"plain http to another host",
       {"SSTP_BACKEND_URL=http://192.0.2.10:9/", "SSTP_INSTALLATION_ID=inst"},
       R"(level=WARN msg="snapshot backend URL is plain http to another host: node passwords and )"
       R"(the wifi passphrase will cross the network unencrypted" backend=http://192.0.2.10:9)"},
      {"a scheme the client cannot serve",
       {"SSTP_BACKEND_URL=ftp://backend.example", "SSTP_INSTALLATION_ID=inst"},
       R"(level=WARN msg="snapshot publishing disabled" err="backend URL: unsupported protocol )"
       R"(scheme \"ftp\"")"},
      {"URL without an installation id",
       {"SSTP_BACKEND_URL=https://backend.example"},
       R"(level=WARN msg="snapshot publishing disabled" reason="SSTP_INSTALLATION_ID is not set")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPanel(c.env);
    EXPECT_NE(panel_->Log().find(c.want), std::string::npos) << panel_->Log();
    panel_->Signal(SIGTERM);
    EXPECT_EQ(panel_->Wait(15s), 0) << panel_->Log();
  }
  // With no SSTP_ settings the word must not occur at all, which also needs Log() to hold this
  // start alone and none of the cases before it.
  StartPanel({});
  panel_->Signal(SIGTERM);
  EXPECT_EQ(panel_->Wait(15s), 0);
  EXPECT_EQ(panel_->Log().find("snapshot"), std::string::npos) << panel_->Log();  // quiet when off
}

}  // namespace
