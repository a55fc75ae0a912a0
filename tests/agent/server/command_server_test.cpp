#include "agent/server/command_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "agent/memory/memory_executor.h"
#include "agent/system/node_executor.h"
#include "net/client.h"
#include "support/peer_child.h"

namespace agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

// An executor whose every operation fails, and whose lists are absent when asked to succeed.
class FailingExecutor final : public Executor {
 public:
  // Set to false between requests to turn the same running server from errors to answers.
  bool fail = true;
  // The angle brackets and the ampersand are there to show how the message is escaped in the
  // response.
  base::Error err{"invalid node_id <x> & co"};

  template <class T>
  base::Result<T> Answer(T value) {
    if (fail) return err;
    return value;
  }
  base::Result<NATApplyResult> ApplyNAT(const Ctx&, const ApplyNATPayload&) override {
    return Answer(NATApplyResult{});
  }
  base::Result<NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx&, const ApplyNetworkAccessPayload&) override {
    return Answer(NetworkAccessApplyResult{});
  }
  base::Result<NodeStatusResult> ControlNodeService(const Ctx&,
                                                    const NodeServiceActionPayload&) override {
    return Answer(NodeStatusResult{});
  }
  base::Result<NodeStatusResult> CreateNode(const Ctx&, const CreateNodePayload&) override {
    return Answer(NodeStatusResult{});
  }
  base::Result<NodeStatusResult> DeleteNode(const Ctx&, const DeleteNodePayload&) override {
    return Answer(NodeStatusResult{});
  }
  base::Result<HostMetricsResult> GetHostMetrics(const Ctx&) override {
    return Answer(HostMetricsResult{});
  }
  base::Result<NATStateResult> GetNATState(const Ctx&) override { return Answer(NATStateResult{}); }
  base::Result<NodeLogsResult> GetNodeLogs(const Ctx&, const GetNodeLogsPayload&) override {
    return Answer(NodeLogsResult{});
  }
  base::Result<NodeStatusResult> GetNodeStatus(const Ctx&, const GetNodeStatusPayload&) override {
    return Answer(NodeStatusResult{});
  }
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx&) override {
    return Answer<List<std::string>>(std::nullopt);
  }
  base::Result<List<NATBackup>> ListNATBackups(const Ctx&) override {
    return Answer<List<NATBackup>>(std::nullopt);
  }
  base::Result<List<NATRule>> ListNATRules(const Ctx&) override {
    return Answer(List<NATRule>(std::vector<NATRule>{}));
  }
  base::Result<List<NetworkInterface>> ListNetworkInterfaces(const Ctx&) override {
    return Answer<List<NetworkInterface>>(std::nullopt);
  }
  using NodeExecutor::ListNodes;
  base::Result<List<ManagedNode>> ListNodes(const Ctx&,
                                            const protocol::ListNodesPayload&) override {
    return Answer<List<ManagedNode>>(std::nullopt);
  }
  base::Result<NATApplyResult> RollbackNAT(const Ctx&, const RollbackNATPayload&) override {
    return Answer(NATApplyResult{});
  }
  base::Result<NodeStatusResult> RunNodeCheck(const Ctx&, const RunNodeCheckPayload&) override {
    return Answer(NodeStatusResult{});
  }
  base::Result<NodeStatusResult> UpdateNode(const Ctx&, const UpdateNodePayload&) override {
    return Answer(NodeStatusResult{});
  }
  base::Result<List<ListeningSocket>> ListListeningPorts(const Ctx&) override {
    return Answer<List<ListeningSocket>>(std::nullopt);
  }
  base::Result<ChangeOutcome> ConfirmApply(const Ctx&, const ConfirmApplyPayload&) override {
    return Answer(ChangeOutcome{});
  }
  base::Result<PendingChangeResult> GetPendingChange(const Ctx&) override {
    return Answer(PendingChangeResult{});
  }
};

// Runs a command server on a temporary socket for the duration of a test.
class RunningServer {
 public:
  // A null executor, and any family left out, is served by one fresh memory executor.
  explicit RunningServer(std::shared_ptr<Executor> executor)
      : RunningServer(executor ? Executors::Of(executor) : Executors{}) {}
  explicit RunningServer(Executors executors, std::optional<PeerPolicy> peers = std::nullopt) {
    auto memory = std::make_shared<MemoryExecutor>();
    if (!executors.nodes) executors.nodes = memory;
    if (!executors.nat) executors.nat = memory;
    if (!executors.access) executors.access = memory;
    if (!executors.changes) executors.changes = memory;
    dir_ = std::filesystem::temp_directory_path() /
           ("hostkeep-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    socket_ = (dir_ / "run" / "agent.sock").string();
    logger_ = std::make_shared<base::Logger>([this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += l;
    });
    server_ = Server::New(logger_, socket_, std::move(executors));
    if (peers) server_->AcceptPeers(std::move(*peers));
    ctx_ = base::Context::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { result_ = server_->Run(ctx_); });
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~RunningServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  void Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Uses a new client for each call. The host name in the URL is only a filler, as the socket path
  // decides where the request goes. A transport failure is recorded as a test failure, and an
  // empty response is returned so that the caller can go on without touching a missing value.
  net::Response Call(const std::string& method, const std::string& path, const std::string& body) {
    net::Client client({.unix_socket = socket_, .timeout = 10s});
    net::Request req;
    req.method = method;
    req.target = "http://unix" + path;
    req.body = body;
    auto resp = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    return resp ? *resp : net::Response{};
  }
  net::Response Command(const std::string& name, const std::string& body) {
    return Call("POST", "/agent/v1/commands/" + name, body);
  }

  const std::string& socket() const { return socket_; }
  // Written by the server thread when Run returns, so read it only after Stop has joined that
  // thread.
  const base::Status& result() const { return result_; }
  // Returns a copy taken under the lock, as the server may still be logging.
  std::string log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

 private:
  static inline int counter = 0;
  std::filesystem::path dir_;
  std::string socket_;
  std::mutex log_mu_;
  std::string log_;
  std::shared_ptr<base::Logger> logger_;
  std::unique_ptr<Server> server_;
  base::ContextPtr ctx_;
  std::thread thread_;
  base::Status result_;
};

TEST(CommandServerTest, HealthAndEnvelopes) {
  RunningServer s(nullptr);  // the memory executor
  auto health = s.Call("GET", "/agent/v1/health", "");
  EXPECT_EQ(health.status, 200);
  // The health answer is a plain object without the envelope, and unlike the envelopes it has no
  // newline at the end.
  EXPECT_EQ(health.body, R"({"status":"ok","service":"hostkeep"})");
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json");

  auto list = s.Command("list-nodes", R"({"request_id":"a"})");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"ok\":true,\"result\":[],\"request_id\":\"a\"}\n");

  // Leaving the payload out is a bad request for a command that needs one, while an explicit null,
  // tried next, counts as a payload with every field empty.
  auto missing = s.Command("get-node-status", R"({"request_id":"a"})");
  EXPECT_EQ(missing.status, 400);
  // The envelope itself was readable, so its request id comes back even with the error.
  EXPECT_NE(missing.body.find(R"("code":"invalid_payload")"), std::string::npos);
  EXPECT_NE(missing.body.find(R"("request_id":"a")"), std::string::npos);

  auto null_payload = s.Command("get-node-status", R"({"request_id":"b","payload":null})");
  EXPECT_EQ(null_payload.status, 200);
  EXPECT_EQ(
      null_payload.body,
      "{\"ok\":true,\"result\":{\"systemd_state\":\"inactive\",\"route_present_actual\":false},"
      "\"request_id\":\"b\"}\n");

  // Members a record does not have are ignored; a member of the wrong type fails with 400.
  auto extra = s.Command("get-node-logs",
                         R"({"request_id":"c","payload":{"node_id":"n","bogus":1},"more":2} tail)");
  // The text after the closing brace is ignored as well.
  EXPECT_EQ(extra.status, 200);
  auto wrong = s.Command("get-node-logs", R"({"request_id":"d","payload":{"limit":"10"}})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find(R"("request_id":"d")"), std::string::npos);

  // Here the envelope itself cannot be decoded, so no request id is known and the answer carries
  // an empty one.
  for (const std::string body : {"", "   ", "[1,2]", "{\"request_id\":7}", "{\"request_id\":"}) {
    auto bad = s.Command("list-nodes", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_NE(bad.body.find(R"("code":"invalid_payload")"), std::string::npos) << body;
    EXPECT_NE(bad.body.find(R"("request_id":"")"), std::string::npos) << body;
  }
  // A string is valid JSON but not the object this command takes, so it fails at the payload step,
  // after the request id was read.
  auto text_payload = s.Command("create-node", R"({"request_id":"e","payload":"sstp_a"})");
  EXPECT_EQ(text_payload.status, 400);
  EXPECT_NE(text_payload.body.find(R"("request_id":"e")"), std::string::npos);

  auto created = s.Command(
      "create-node", R"({"request_id":"f","payload":{"node_id":"sstp_a",)"
                     R"("unit_name":"sstpA.service","route":{"remote_subnet":"10.1.0.0/24"}}})");
  EXPECT_EQ(created.status, 200);
  // An envelope without a request id is accepted, as "{}" shows.
  EXPECT_NE(s.Command("list-nodes", "{}").body.find("sstp_a"), std::string::npos);
}

// Unknown paths and wrong methods are turned away before any envelope is read, so the body must
// not look like a command response.
TEST(CommandServerTest, HTTPLayerAnswers404And405WithoutEnvelope) {
  RunningServer s(nullptr);
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"GET", "/agent/v1/commands/list-nodes", 405},
               {"POST", "/agent/v1/health", 405},
               {"POST", "/agent/v1/commands/format-disk", 404},
               {"GET", "/", 404}};
  for (const auto& c : cases) {
    auto r = s.Call(c.method, c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body.find("\"ok\""), std::string::npos);
  }
}

TEST(CommandServerTest, ExecutorFailuresMapToTheRouteCode) {
  auto ex = std::make_shared<FailingExecutor>();
  RunningServer s(ex);
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"list-nodes", "internal_error"},
      {"list-nat-rules", "internal_error"},
      {"list-nat-backups", "internal_error"},
      {"list-network-interfaces", "internal_error"},
      {"list-default-route-interfaces", "internal_error"},
      {"get-nat-state", "iptables_error"},
      {"get-host-metrics", "host_metrics_error"},
      {"get-node-status", "systemd_error"},
      {"get-node-logs", "journal_error"},
      {"run-node-check", "validation_failed"},
      {"control-node-service", "systemd_error"},
      {"apply-nat", "iptables_error"},
      {"rollback-nat", "iptables_error"},
      {"apply-network-access", "iptables_error"},
      {"create-node", "internal_error"},
      {"update-node", "internal_error"},
      {"delete-node", "internal_error"},
      {"list-listening-ports", "internal_error"},
      {"get-pending-change", "internal_error"},
      {"confirm-apply", "internal_error"},
  };
  for (const auto& c : cases) {
    auto r = s.Command(c.name, R"({"request_id":"r1","payload":{"node_id":"bad"}})");
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, std::string("{\"ok\":false,\"error\":{\"code\":\"") + c.code +
                          "\",\"message\":\"invalid node_id \\u003cx\\u003e \\u0026 co\"},"
                          "\"request_id\":\"r1\"}\n")
        << c.name;
  }
  ex->fail = false;
  // An absent list answers null, an empty one [].
  EXPECT_EQ(s.Command("list-nodes", R"({"request_id":"x"})").body,
            "{\"ok\":true,\"result\":null,\"request_id\":\"x\"}\n");
  EXPECT_EQ(s.Command("list-nat-rules", R"({"request_id":"x"})").body,
            "{\"ok\":true,\"result\":[],\"request_id\":\"x\"}\n");
}

TEST(CommandServerTest, EachCommandReachesItsFamily) {
  auto family = [](const char* name) {
    auto ex = std::make_shared<FailingExecutor>();
    ex->err = base::Error(name);
    return ex;
  };
  RunningServer s(
      Executors{family("nodes"), family("nat"), family("access"), family("changes")});
  struct Case {
    const char* command;
    const char* family;
  } cases[] = {
      {"list-nodes", "nodes"},
      {"get-node-status", "nodes"},
      {"get-node-logs", "nodes"},
      {"run-node-check", "nodes"},
      {"control-node-service", "nodes"},
      {"create-node", "nodes"},
      {"update-node", "nodes"},
      {"delete-node", "nodes"},
      {"list-nat-rules", "nat"},
      {"list-nat-backups", "nat"},
      {"get-nat-state", "nat"},
      {"apply-nat", "nat"},
      {"rollback-nat", "nat"},
      {"list-network-interfaces", "access"},
      {"list-default-route-interfaces", "access"},
      {"get-host-metrics", "access"},
      {"apply-network-access", "access"},
      {"list-listening-ports", "access"},
      {"confirm-apply", "changes"},
      {"get-pending-change", "changes"},
  };
  for (const auto& c : cases) {
    auto r = s.Command(c.command, R"({"request_id":"f","payload":{}})");
    EXPECT_EQ(r.status, 500) << c.command;
    EXPECT_NE(r.body.find(std::string("\"message\":\"") + c.family + "\""), std::string::npos)
        << c.command << ": " << r.body;
  }
}

TEST(CommandServerTest, HostExecutorRefusalsTravelWithTheRouteCode) {
  // Validation fails before any host tool or file is touched, so the host-acting node family can
  // serve here as it is.
  auto dir =
      std::filesystem::temp_directory_path() / ("hostkeep-refusals-" + std::to_string(::getpid()));
  auto nodes = std::make_shared<SystemNodeExecutor>(
      SystemExecutorConfig{.SystemdUnitsDir = (dir / "units").string(),
                           .MonitorConfigDir = (dir / "monitor").string(),
                           .ManagedStateDir = (dir / "state").string()},
      std::make_shared<ExecRunner>());
  // Only the node family acts on the host; the other two are filled with the memory executor.
  RunningServer s(Executors{.nodes = nodes});
  struct Case {
    const char* command;
    const char* body;
    int status;
    const char* code;
    // Empty means that the wording is not checked.
    const char* message;
  } cases[] = {
      {"get-node-status", R"({"request_id":"a","payload":null})", 500, "systemd_error",
       "invalid node_id"},
      {"run-node-check", R"({"request_id":"a","payload":{"node_id":"sstp_a"}})", 500,
       "validation_failed", "invalid unit_name"},
      {"create-node", R"({"request_id":"a","payload":{"node_id":"bad"}})", 500, "internal_error",
       "invalid node_id"},
      {"get-node-logs", R"({"request_id":"a","payload":{"node_id":"sstp_a","unit_name":"x"}})", 500,
       "journal_error", "invalid unit_name"},
      {"create-node", R"({"request_id":"a","payload":"sstp_a"})", 400, "invalid_payload", ""},
  };
  for (const auto& c : cases) {
    auto r = s.Command(c.command, c.body);
    // The first case shows the split between 500 and 400: a null payload decodes, to an empty node
    // id which the executor then refuses, so it is a 500. The string payload of the last case
    // never reaches the executor and gives 400.
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << r.body;
    if (*c.message) {
      EXPECT_NE(r.body.find(std::string("\"message\":\"") + c.message + "\""), std::string::npos)
          << r.body;
    }
  }
  // None of the three configured directories lies outside this one, so its absence proves that the
  // refused commands wrote nothing there.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(CommandServerTest, SocketLifeAndBadInputSurvival) {
  std::string socket;
  {
    RunningServer s(nullptr);
    socket = s.socket();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::stat(std::filesystem::path(socket).parent_path().c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so a stray one would
    // fail the test too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // made by the server
    // A body far larger than any command is refused as a bad envelope, and the agent lives on.
    auto huge = s.Command("list-nodes", std::string(8 << 20, '['));
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(s.Command("list-nodes", "{}").status, 200);
    s.Stop();
    // Cancelling the context is a normal end: Run must return success, and the socket file must be
    // gone.
    EXPECT_TRUE(s.result()) << s.result().error().Text();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_NE(s.log().find("msg=\"starting hostkeep http server\" socket="), std::string::npos);
    EXPECT_NE(s.log().find("msg=\"shutting down hostkeep http server\""), std::string::npos);
  }
  // A stale file at the socket path is replaced; the existing directory keeps its mode.
  std::string socket_dir = std::filesystem::path(socket).parent_path();
  // The helper's destructor deleted the whole tree, so the directory is made again, this time by
  // the test.
  std::filesystem::create_directories(socket_dir);
  // A mode unlike the server's own 0755, with the setgid bit set, so that any chmod or re-creation
  // by the server would be noticed.
  ASSERT_EQ(::chmod(socket_dir.c_str(), 02750), 0);
  std::ofstream(socket) << "stale";
  auto logger = std::make_shared<base::Logger>([](std::string_view) {});
  auto server = Server::New(logger, socket, std::make_shared<MemoryExecutor>());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  std::thread t([&] { result = server->Run(ctx); });
  net::Client client({.unix_socket = socket, .timeout = 5s});
  net::Request req;
  req.target = "http://unix/agent/v1/health";
  // Only a starting value; it stays an error until a request gets through.
  base::Result<net::Response> resp = base::Fail("not tried");
  // Waiting for the file to appear, as the helper does, would not work here: the stale file is
  // there from the start. So the loop asks for the health page until the server really answers.
  for (int i = 0; i < 200; ++i) {
    resp = client.Do(base::Context::Background(), req);
    if (resp && resp->status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  struct stat dir_st {};
  ASSERT_EQ(::stat(socket_dir.c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 07777, 02750u);
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(std::filesystem::exists(socket));
  // The socket lies two levels below the temporary directory, so its parent's parent is what has
  // to go.
  std::filesystem::remove_all(std::filesystem::path(socket).parent_path().parent_path());
}

TEST(CommandServerTest, ManyHalfOpenAndAbandonedConnectionsDoNotTakeTheAgentDown) {
  // Both ends live in this process: make room for two thousand descriptors and some.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A thousand connections take two descriptors each in this process. The soft limit is raised
  // only if the hard limit leaves room; otherwise the test runs with what it has.
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  RunningServer s(nullptr);
  // These stay open on purpose until after the first check, to keep the server holding them all at
  // once.
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.socket().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;  // the listen backlog may be full for a moment; that is not a failure
    }
    // A third send a truncated request, a third a request whose body never fully arrives.
    std::string partial = i % 3 == 0 ? "POST /agent/v1/commands/list-nodes HTTP/1.1\r\nHost: u"
                          : i % 3 == 1
                              ? "POST /agent/v1/commands/list-nodes HTTP/1.1\r\nHost: u\r\n"
                                "Content-Length: 100\r\n\r\n{\"request_id\""
                              : "";
    // The last third sends nothing and just stays connected. Whether the write was complete does
    // not matter for a request that is broken anyway, and "(void)!" keeps the compiler quiet about
    // the ignored result.
    if (!partial.empty()) (void)!::write(fd, partial.data(), partial.size());
    fds.push_back(fd);
  }
  // Guards the test itself: with too many connections skipped, the checks below would prove
  // little.
  EXPECT_GT(fds.size(), 100u);
  // A complete request has to be answered while all the unfinished ones are still open, within the
  // 10 s timeout of the client.
  auto during = s.Command("list-nodes", R"({"request_id":"during"})");
  EXPECT_EQ(during.status, 200);
  for (int fd : fds) ::close(fd);  // every client goes away mid-request
  auto after = s.Command("list-nodes", R"({"request_id":"after"})");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("after"), std::string::npos);
}

TEST(PeerPolicyTest, RootAndOwnUserAlwaysListedUsersByNameOrUid) {
  // The cases show how a list is read: blanks around entries are dropped, the empty entry after
  // the last comma is not reported, a number counts as a user id, a name that cannot be resolved
  // is reported but does not spoil the rest, and "*" lets everyone in. Root passes in all of them.
  struct Case {
    std::string list;
    std::vector<uid_t> allowed, refused;
    std::vector<std::string> unknown;
  } cases[] = {
      {"", {0, ::geteuid()}, {testsupport::kNobody, 4242}, {}},
      {"nobody", {0, testsupport::kNobody}, {4242}, {}},
      {" 4242 , no-such-user-here,", {0, 4242}, {testsupport::kNobody}, {"no-such-user-here"}},
      {"*", {0, 4242, testsupport::kNobody}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("list \"" + c.list + "\"");
    std::vector<std::string> unknown;
    PeerPolicy policy = PeerPolicy::Parse(c.list, &unknown);
    EXPECT_EQ(unknown, c.unknown);
    for (uid_t uid : c.allowed) EXPECT_TRUE(policy.Allows({.uid = uid})) << uid;
    for (uid_t uid : c.refused) {
      // The user running the test is always allowed, so the check is skipped when that happens to
      // be one of the ids expected to be refused.
      if (uid != ::geteuid()) {
        EXPECT_FALSE(policy.Allows({.uid = uid})) << uid;
      }
    }
  }
}

// A user the policy leaves out gets 403 however the socket's mode lets it in; one it names is
// served. The kernel's credentials decide, so the test connects as another user.
TEST(CommandServerTest, PeersOutsideThePolicyAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (const char* list : {"", "nobody"}) {
    SCOPED_TRACE(list);
    // No list for unknown names is passed; the parser accepts a null pointer for it.
    RunningServer s(Executors{}, PeerPolicy::Parse(list, nullptr));
    // Opens the socket file to everyone, so that a refusal can come only from the policy and not
    // from the file mode.
    ASSERT_EQ(::chmod(s.socket().c_str(), 0777), 0);
    const bool allowed = std::string(list) == "nobody";
    // The expected start of the status line is handed to the helper, and the verdict comes back as
    // the child's exit code.
    auto child =
        testsupport::RequestAsUser(s.socket(), testsupport::kNobody,
                                   allowed ? "HTTP/1.1 200 " : "HTTP/1.1 403 ", "/agent/v1/health");
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(s.Call("GET", "/agent/v1/health", "").status, 200);  // root always
    // One comparison covers both directions: the refusal must be logged when the user is left out
    // and must not be when it is named.
    EXPECT_EQ(s.log().find("refused a peer not allowed") != std::string::npos, !allowed) << s.log();
  }
}

// Every directory the agent creates on the way to its socket is 0755, even under umask 000:
// one that others could write would let them replace the socket and pose as the agent.
TEST(CommandServerTest, MissingSocketDirectoriesAre0755WhateverTheUmask) {
  std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("hostkeep-umask-" + std::to_string(::getpid()));
  // Clears leftovers of an earlier run that had the same process id.
  std::filesystem::remove_all(base);
  ASSERT_TRUE(std::filesystem::create_directories(base));
  // Deliberately not 0755, so that the last mode check can tell whether the server touched a
  // directory it did not create.
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  const std::string socket = (base / "a" / "b" / "c" / "hk.sock").string();
  auto logger = std::make_shared<base::Logger>([](std::string_view) {});
  // No executor is needed, as this test sends no command and looks at directories only.
  auto server = Server::New(logger, socket, nullptr);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  // The umask belongs to the whole process, not to a thread. It is therefore cleared before the
  // server thread starts and restored only after the wait for the socket, by which time the
  // directories have been made.
  mode_t old_umask = ::umask(0);
  std::thread t([&] { result = server->Run(ctx); });
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::umask(old_umask);
  EXPECT_TRUE(std::filesystem::exists(socket));
  // Every new level is checked, since a writable parent would be as bad as a writable last
  // directory.
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  // The directory that was there already keeps its mode.
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(result) << result.error().Text();
  std::filesystem::remove_all(base);
}

// Run is called on the test's own thread without cancelling the context, which works only because
// both starts fail and return at once.
TEST(CommandServerTest, RunReportsSocketDirectoryAndListenFailures) {
  auto logger = std::make_shared<base::Logger>([](std::string_view) {});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::string file =
      std::filesystem::temp_directory_path() / ("hostkeep-file-" + std::to_string(::getpid()));
  // A regular file in the middle of the path makes creating the directory below it impossible.
  std::ofstream(file) << "x";
  auto blocked =
      Server::New(logger, file + "/sub/agent.sock", std::make_shared<MemoryExecutor>())->Run(ctx);
  ASSERT_FALSE(blocked);
  // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(blocked.error().Text().rfind("create socket dir: ", 0), 0u) << blocked.error().Text();
  // The path is 5 + 200 + 5 = 210 characters, more than a Unix socket address can hold, while its
  // directory exists. So the directory step passes and the failure comes from listening.
  std::string long_path = "/tmp/" + std::string(200, 'x') + ".sock";
  auto too_long = Server::New(logger, long_path, std::make_shared<MemoryExecutor>())->Run(ctx);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text().rfind("listen unix socket: ", 0), 0u)
      << too_long.error().Text();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace agent
