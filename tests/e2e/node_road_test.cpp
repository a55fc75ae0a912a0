// Both real programs on loopback and a temporary socket: the road of one node through the API,
// the dispatcher and the agent, and the controller's own life (signals, lock, port in use).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "net/server.h"
#include "panel_api.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ChildProcess;

// Runs the real controller and agent as child processes and drives them over HTTP and raw sockets.
// SetUp gives each test its own directory and starts the agent there; the controller waits for
// StartMainPanel, so that a test can choose its settings. Until then port_ is 0 and api_ is null,
// so Call, WaitJob and RawStatusLine must come after it. Changes are queued as jobs, so a test
// takes the job id from the 202 answer, waits for the job to end and then reads the result back.
class NodeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's files. A
    // leftover directory is removed first, because an old store or socket would change what the
    // test sees.
    dir_ = fs::temp_directory_path() /
           ("vpndeck-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socket_ = (dir_ / "hostkeep.sock").string();
    agent_ = std::make_unique<ChildProcess>(
        HOSTKEEP_BIN,
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket_, "HOSTKEEP_EXECUTOR=memory"},
        std::vector<std::string>{"HOSTKEEP_", "VPNDECK_", "SSTP_"},
        (dir_ / "hostkeep.log").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // agent that did not come up.
    ASSERT_TRUE(testsupport::WaitForUnixSocket(socket_, 5s)) << agent_->Log();
  }

  void TearDown() override {
    // The controller goes before the agent it calls, and the directory goes last because the
    // socket, logs and store of both are in it.
    panel_.reset();
    agent_.reset();
    fs::remove_all(dir_);
  }

  // Hands the process to the caller without waiting for it or touching panel_, so a test can run a
  // second controller beside the first. Each controller of a test gets the same store path, which
  // the restart and lock tests depend on.
  std::unique_ptr<ChildProcess> StartPanel(const std::string& log_name, int port,
                                           std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port),
                                    "VPNDECK_DB_PATH=" + (dir_ / "var" / "panel.db").string(),
                                    "HOSTKEEP_SOCKET=" + socket_,
                                    "VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<ChildProcess>(
        VPNDECK_BIN, env, std::vector<std::string>{"HOSTKEEP_", "VPNDECK_", "SSTP_"},
        (dir_ / log_name).string());
  }

  void StartMainPanel(std::vector<std::string> extra_env = {}) {
    // A second call takes a new port, so the client is rebuilt with it. The new process is started
    // before the assignment drops the old one; a test that restarts the controller must therefore
    // end the first beforehand, or both would want the same store.
    port_ = testsupport::FreeLoopbackPort();
    panel_ = StartPanel("vpndeck.log", port_, std::move(extra_env));
    api_ = std::make_unique<e2e::PanelApi>(port_);
    ASSERT_TRUE(api_->WaitUp()) << "vpndeck did not answer: " << panel_->Log();
  }

  net::Response Call(const std::string& method, const std::string& path, const std::string& body) {
    return api_->Call(method, path, body);
  }
  base::json::Value WaitJob(const std::string& job_id) { return api_->WaitJob(job_id); }

  // Sends `request` as it stands on a fresh connection; the answer's status line.
  std::string RawStatusLine(const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // A failed connect or a short write skips the reading, and the result is then an empty string,
    // which equals no expected status line.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      while (got.find("\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream or a read error ends the loop with whatever has arrived so far.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    // Without a line end, find gives npos and substr returns all of the received text.
    return got.substr(0, got.find("\r\n"));
  }

  fs::path dir_;
  std::string socket_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> agent_, panel_;
  std::unique_ptr<e2e::PanelApi> api_;
};

using e2e::PanelApi;
// The address of a static method is a plain function pointer, so these are called without an
// object. The parameter types stay known, which is why a braced path such as {"data", "job_id"}
// still works.
constexpr auto kJson = &PanelApi::Json;
constexpr auto kField = &PanelApi::Field;
constexpr auto kAccepted = &PanelApi::Accepted;

TEST_F(NodeRoadTest, CreateUpdateStopStartDelete) {
  StartMainPanel();
  auto created =
      Call("POST", "/api/v1/nodes",
           R"({"code":"office-main","display_name":"Office <Main>","host":"vpn.example.net",)"
           R"("password":"s3cret","route":{"remote_subnet":"10.20.0.0/24",)"
           R"("remote_gateway":"10.20.0.1"},"monitor":{"enabled":true}})");
  std::string job = kAccepted(created);
  EXPECT_EQ(kField(kJson(created), {"meta", "request_id"}), "e2e");
  auto done = WaitJob(job);
  EXPECT_EQ(kField(done, {"status"}), "succeeded") << kField(done, {"error_message"});
  EXPECT_EQ(kField(done, {"version"}), "3");

  auto details = Call("GET", "/api/v1/nodes/sstp_office_main", "");
  ASSERT_EQ(details.status, 200) << details.body;
  // Both checks search the raw body: the password must not appear anywhere in it, and the angle
  // brackets must be escaped as sent. Parsing would turn the escapes back into brackets and hide
  // the difference.
  EXPECT_EQ(details.body.find("s3cret"), std::string::npos);
  EXPECT_NE(details.body.find("Office \\u003cMain\\u003e"), std::string::npos);
  auto d = kJson(details);
  EXPECT_EQ(kField(d, {"data", "runtime_state", "effective_status"}), "healthy") << details.body;
  // The version is kept as text and spliced unquoted into the next body: "7" would give
  // {"version":7,"code":"office_east"}, a JSON number.
  std::string version = kField(d, {"data", "node", "version"});

  auto renamed = Call("PATCH", "/api/v1/nodes/sstp_office_main",
                      R"({"version":)" + version + R"(,"code":"office_east"})");
  done = WaitJob(kAccepted(renamed));
  EXPECT_EQ(kField(done, {"status"}), "succeeded") << kField(done, {"error_message"});
  // The id follows the code, "office-main" giving sstp_office_main and "office_east" giving
  // sstp_office_east, so after the rename the old address must be gone.
  EXPECT_EQ(Call("GET", "/api/v1/nodes/sstp_office_main", "").status, 404);
  ASSERT_EQ(Call("GET", "/api/v1/nodes/sstp_office_east", "").status, 200);

  done = WaitJob(kAccepted(Call("POST", "/api/v1/nodes/sstp_office_east/actions/stop", "")));
  EXPECT_EQ(kField(done, {"status"}), "succeeded");
  d = kJson(Call("GET", "/api/v1/nodes/sstp_office_east", ""));
  EXPECT_EQ(kField(d, {"data", "health_summary", "effective_status"}), "stopped");
  done = WaitJob(kAccepted(Call("POST", "/api/v1/nodes/sstp_office_east/actions/start", "")));
  EXPECT_EQ(kField(done, {"status"}), "succeeded");
  d = kJson(Call("GET", "/api/v1/nodes/sstp_office_east", ""));
  EXPECT_EQ(kField(d, {"data", "health_summary", "effective_status"}), "healthy");

  // Read again after the rename, stop and start, since the delete further down is accepted only
  // with the current version.
  version = kField(d, {"data", "node", "version"});
  auto stale =
      Call("DELETE", "/api/v1/nodes/sstp_office_east", R"({"version":999,"mode":"delete"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(kField(kJson(stale), {"error", "code"}), "version_mismatch");
  done = WaitJob(kAccepted(Call("DELETE", "/api/v1/nodes/sstp_office_east",
                                R"({"version":)" + version + R"(,"mode":"delete"})")));
  EXPECT_EQ(kField(done, {"status"}), "succeeded") << kField(done, {"error_message"});
  EXPECT_EQ(Call("GET", "/api/v1/nodes/sstp_office_east", "").status, 404);
  // With no node in the store the list comes from the agent, so zero items show that the node is
  // gone from both sides.
  EXPECT_EQ(kJson(Call("GET", "/api/v1/nodes", "")).Find("data")->Items().size(), 0u);
  auto audit = kJson(Call("GET", "/api/v1/audit/logs", ""));
  // Five accepted changes: create, rename, stop, start and delete. The delete refused with 409
  // adds no entry.
  EXPECT_EQ(audit.Find("data")->Items().size(), 5u);
}

TEST_F(NodeRoadTest, FrameAnswersAndBadInput) {
  StartMainPanel();
  auto health = Call("GET", "/healthz", "");
  EXPECT_EQ(health.body, "{\"service\":\"vpndeck\",\"status\":\"ok\"}\n");
  // An unknown path gets the HTML page with status 200 even below /api/v1/, so a mistyped GET
  // address does not show up as a 404. Other methods on it get 405, as the next call checks.
  auto console = Call("GET", "/api/v1/nothing-here", "");
  EXPECT_EQ(console.status, 200);
  EXPECT_EQ(console.headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto not_allowed = Call("POST", "/api/v1/nothing-here", "{}");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Call("POST", "/api/v1/nodes/x", "{}").headers.Get("Allow"), "DELETE, GET, HEAD, PATCH");
  auto unknown_key = Call("POST", "/api/v1/nodes", R"({"code":"a","color":"red"})");
  EXPECT_EQ(unknown_key.status, 400);
  EXPECT_EQ(kField(kJson(unknown_key), {"error", "code"}), "invalid_request");
  // Node x does not exist, yet the answer is 400 and not 404: the missing body is refused first.
  EXPECT_EQ(Call("DELETE", "/api/v1/nodes/x", "").status, 400);
  // 512 << 10 is 524288 bytes, under the 1 MiB limit, so the body reaches the JSON parser, which
  // must turn down that many nested braces with an ordinary error.
  EXPECT_EQ(Call("POST", "/api/v1/nodes", std::string(512 << 10, '{')).status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/nodes", std::string(4 << 20, '{')).status, 413);  // over 1 MiB
  EXPECT_EQ(Call("POST", "/api/v1/nodes/nope/actions/start", "").status, 404);
  // Listening on loopback, it answers loopback names only, and refuses another site's writes.
  EXPECT_EQ(RawStatusLine("GET /api/v1/nodes HTTP/1.1\r\nHost: rebound.example\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(RawStatusLine("POST /api/v1/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}"),
            "HTTP/1.1 403 Forbidden");
  // Requests that name no host, name it in the target, or carry two origins are refused too.
  for (const char* raw : {
           "GET /api/v1/jobs HTTP/1.1\r\nHost:\r\n\r\n",
           "GET /api/v1/jobs HTTP/1.0\r\n\r\n",
           "GET http://evil.example/api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           "POST /api/v1/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
           "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       }) {
    std::string line = RawStatusLine(raw);
    EXPECT_TRUE(line == "HTTP/1.1 403 Forbidden" || line == "HTTP/1.0 403 Forbidden")
        << raw << " -> " << line;
  }
  // The empty job list also shows that none of the refused writes above queued a job.
  auto jobs = Call("GET", "/api/v1/jobs", "");
  EXPECT_EQ(jobs.body, "{\"data\":[],\"meta\":{\"request_id\":\"e2e\"}}\n");
  auto sys = kJson(Call("GET", "/api/v1/system/health", ""));
  EXPECT_EQ(kField(sys, {"data", "agent", "status"}), "ok");
  auto storage = kJson(Call("GET", "/api/v1/system/storage", ""));
  EXPECT_EQ(kField(storage, {"data", "schema_version"}), "1");
  // With the agent gone, reads fall back and the controller keeps answering.
  agent_->Signal(SIGKILL);
  // Waiting for the process to end makes sure the next call meets a dead agent and not one still
  // dying.
  agent_->Wait(5s);
  auto down = kJson(Call("GET", "/api/v1/system/health", ""));
  EXPECT_EQ(kField(down, {"data", "status"}), "ok");
  const base::json::Value* reachable = down.Find("data")->Find("agent")->Find("reachable");
  ASSERT_NE(reachable, nullptr);
  EXPECT_FALSE(reachable->AsBool());
  EXPECT_NE(kField(down, {"data", "agent", "error"}).find("do request: "), std::string::npos);
  // The node list needs the agent only while the store holds no node; then it reads the store.
  auto empty = Call("GET", "/api/v1/nodes", "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_NE(empty.body.find("do request: "), std::string::npos) << empty.body;
  // The create is accepted with the agent down because the node is stored first; the failure shows
  // up later, in the job. The stored node stays, which is why the list below answers 200 with one
  // item.
  std::string job = kAccepted(Call(
      "POST", "/api/v1/nodes", R"({"code":"lone","display_name":"Lone","host":"vpn.example"})"));
  auto failed = WaitJob(job);
  EXPECT_EQ(kField(failed, {"status"}), "failed");
  EXPECT_EQ(kField(failed, {"error_code"}), "node_create_failed");
  auto stored = Call("GET", "/api/v1/nodes", "");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(kJson(stored).Find("data")->Items().size(), 1u);
  EXPECT_EQ(Call("GET", "/healthz", "").status, 200);
}

// Idle connections past the connection cap never lock out a new one: the longest idle ones are
// closed to make room. A connection idle past the idle limit is closed too.
TEST_F(NodeRoadTest, IdleConnectionsMakeRoomAndTimeOut) {
  // The one-hour idle limit keeps timeouts out of this half, so a closed connection can be put
  // down to the cap of 40.
  StartMainPanel({"VPNDECK_HTTP_MAX_CONNECTIONS=40", "VPNDECK_HTTP_IDLE_TIMEOUT=1h"});
  auto connect = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // One /healthz on `fd`; true when it was answered 200.
  auto healthy = [](int fd) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[512];
    while (got.find("\"ok\"}") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200 ");
  };
  // Whether the server closes `fd` within `limit` (it sends nothing more).
  auto closes = [](int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // Readable with a read of 0 bytes means an orderly close. Unexpected data gives 1 and a reset
    // gives -1, and both count as not closed.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &c, 1) == 0;
  };
  std::vector<int> fds;
  // Each connection is answered before the next is opened, so the order in fds is also the order
  // of idleness, with fds[0] idle longest.
  for (int i = 0; i < 60; ++i) {
    fds.push_back(connect(port_));
    ASSERT_TRUE(healthy(fds.back())) << i;
  }
  // The API's own connection and a new one are served; the oldest idle connections went.
  EXPECT_EQ(Call("GET", "/api/v1/jobs", "").status, 200);
  int fresh = connect(port_);
  EXPECT_TRUE(healthy(fresh));
  // The 60 connections and the fresh one exceed the cap of 40 by 21, before counting the API's
  // own. Checking the first 15 leaves some margin.
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(closes(fds[static_cast<size_t>(i)], 10s)) << i;
  EXPECT_TRUE(healthy(fds.back()));  // the newest stayed
  EXPECT_NE(panel_->Log().find("max_connections=40"), std::string::npos) << panel_->Log();
  for (int fd : fds) ::close(fd);
  ::close(fresh);

  // A second controller that lets an idle connection wait one second only.
  panel_.reset();
  int port = testsupport::FreeLoopbackPort();
  auto impatient = StartPanel("impatient.log", port, {"VPNDECK_HTTP_IDLE_TIMEOUT=1s"});
  e2e::PanelApi api(port);
  ASSERT_TRUE(api.WaitUp()) << impatient->Log();
  int idle = connect(port);
  ASSERT_TRUE(healthy(idle));
  EXPECT_TRUE(closes(idle, 30s));
  ::close(idle);
}

TEST_F(NodeRoadTest, FiveHundredConnectionsAndAHangingAgent) {
  StartMainPanel();
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    // Even connections stop inside the headers; odd ones finish them and promise 50 body bytes but
    // send 7. The server is left waiting in both places while the ordinary call below must still
    // be answered.
    std::string partial = i % 2 == 0 ? "GET /api/v1/nodes HTTP/1.1\r\nHost: x"
                                     : "POST /api/v1/nodes HTTP/1.1\r\nHost: x\r\n"
                                       "Content-Length: 50\r\n\r\n{\"code\"";
    (void)!::write(fd, partial.data(), partial.size());
    fds.push_back(fd);
  }
  EXPECT_GT(fds.size(), 400u);
  EXPECT_EQ(Call("GET", "/api/v1/jobs", "").status, 200);
  for (int fd : fds) ::close(fd);

  // Replace the agent by one that takes connections and never answers.
  agent_->Signal(SIGKILL);
  agent_->Wait(5s);
  // A killed process leaves its socket file behind, and a Unix socket cannot be bound to a path
  // that exists.
  fs::remove(socket_);
  net::Server silent([](net::Request& r) {
    r.ctx->WaitFor(60s);
    return net::Response{};
  });
  ASSERT_TRUE(silent.ListenUnix(socket_));
  // Serve blocks, so it gets its own thread. Use no ASSERT between here and the join: an early
  // return would destroy a joinable thread, which ends the whole test program.
  std::thread serving([&] { (void)silent.Serve(); });
  std::string job = kAccepted(Call(
      "POST", "/api/v1/nodes", R"({"code":"slow","display_name":"Slow","host":"vpn.example"})"));
  auto started = std::chrono::steady_clock::now();
  auto nodes = Call("GET", "/api/v1/nodes", "");  // falls back to the store after the agent's limit
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(nodes.status, 200);
  // The bound stays below the client's own 20 second timeout, so the answer must come from the
  // controller's fallback.
  EXPECT_LT(took, 19s);
  auto failed = WaitJob(job);
  EXPECT_EQ(kField(failed, {"status"}), "failed");
  EXPECT_NE(kField(failed, {"error_message"}).find("do request: "), std::string::npos);
  EXPECT_EQ(Call("GET", "/healthz", "").status, 200);
  silent.Close();
  serving.join();
}

// kill -9 while a job waits for the agent: the next controller marks the job failed, saying it
// was interrupted, and the agent, resumed after its caller died, never carries the create out.
TEST_F(NodeRoadTest, AJobCutShortByAKillIsFailedAtTheNextStart) {
  StartMainPanel();
  // A stopped process still has its connections accepted by the kernel, so the controller's call
  // gets through and then hangs, which holds the job in "running".
  agent_->Signal(SIGSTOP);
  std::string job = kAccepted(Call("POST", "/api/v1/nodes",
                                   R"({"code":"killed","display_name":"K","host":"vpn.example"})"));
  std::string status;
  for (int i = 0; i < 400 && status != "running"; ++i) {
    base::json::Value jobs = kJson(Call("GET", "/api/v1/jobs", ""));
    for (const auto& j : jobs.Find("data")->Items()) {
      if (j.Find("id")->Text() == job) status = j.Find("status")->Text();
    }
    if (status != "running") std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(status, "running");
  panel_->Signal(SIGKILL);
  // Death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(panel_->Wait(10s), 128 + SIGKILL);
  // The agent resumes only after the controller is dead, so it finds the waiting request with its
  // caller gone.
  agent_->Signal(SIGCONT);

  StartMainPanel();
  auto failed = WaitJob(job);
  EXPECT_EQ(kField(failed, {"status"}), "failed");
  EXPECT_EQ(kField(failed, {"error_code"}), "node_create_failed");
  EXPECT_NE(kField(failed, {"error_message"}).find("interrupted by a restart"), std::string::npos);

  // The agent is asked directly, because the controller's list would show the node from its own
  // store.
  net::Client agent({.unix_socket = socket_, .timeout = 10s});
  net::Request list;
  list.method = "POST";
  list.target = "http://unix/agent/v1/commands/list-nodes";
  list.body = R"({"request_id":"after"})";
  auto nodes = agent.Do(base::Context::Background(), list);
  ASSERT_TRUE(nodes) << nodes.error().Text();
  EXPECT_EQ(nodes->status, 200);
  EXPECT_EQ(nodes->body.find("killed"), std::string::npos) << nodes->body;
}

TEST_F(NodeRoadTest, LifeOfTheProgram) {
  StartMainPanel();
  // A second controller on the same store gives up after about two seconds.
  auto second = StartPanel("second.log", testsupport::FreeLoopbackPort());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(second->Wait(20s), 1);
  // The lower bound shows that the second controller waited for the store before giving up; 1500
  // ms leaves slack below the two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_NE(second->Log().find("msg=\"panel exited with error\" err=\"open storage: "),
            std::string::npos)
      << second->Log();
  EXPECT_EQ(Call("GET", "/healthz", "").status, 200);  // the first keeps running

  panel_->Signal(SIGTERM);
  EXPECT_EQ(panel_->Wait(15s), 0) << panel_->Log();
  EXPECT_NE(panel_->Log().find("msg=\"shutting down vpndeck\""), std::string::npos);
  EXPECT_NE(panel_->Log().find("msg=\"starting vpndeck\" addr=127.0.0.1:"), std::string::npos);

  // A port already in use ends the program with status 1, naming the listen failure.
  int busy = testsupport::FreeLoopbackPort();
  // Listening is enough to occupy the port, so Serve is not called. The main controller has
  // already ended and freed the store, which leaves the port as the cause of the failure.
  net::Server holder([](net::Request&) { return net::Response{}; });
  ASSERT_TRUE(holder.ListenTCP("127.0.0.1:" + std::to_string(busy)));
  auto clash = StartPanel("clash.log", busy);
  EXPECT_EQ(clash->Wait(20s), 1);
  EXPECT_NE(clash->Log().find("msg=\"panel exited with error\" err=\"listen tcp"),
            std::string::npos)
      << clash->Log();
}

}  // namespace
