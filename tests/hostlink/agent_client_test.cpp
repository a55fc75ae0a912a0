#include "hostlink/agent_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/memory/memory_executor.h"
#include "agent/server/command_server.h"
#include "net/server.h"
#include "telemetry/registry.h"

namespace hostlink {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id keeps parallel runs apart. Keep the names short: a Unix socket address holds only
// about a hundred bytes of path.
std::string tempSocket(const std::string& name) {
  return (fs::temp_directory_path() /
          ("hostlink-" + std::to_string(::getpid()) + "-" + name + ".sock"))
      .string();
}

// A scripted agent: answers every request with the response the test sets.
class ScriptedAgent {
 public:
  // Binding fails on a path that already exists, so a socket file left by an earlier run is
  // removed first.
  explicit ScriptedAgent(const std::string& name) : socket_(tempSocket(name)) {
    ::unlink(socket_.c_str());
    // The handler may run for many requests at once, so the strings and the answer are guarded by
    // the mutex and the counters are atomic.
    server_ = std::make_unique<net::Server>([this](net::Request& r) {
      {
        // The lock is confined to this block: kept through the waits below, it would block Release
        // and the other requests.
        std::lock_guard lock(mu_);
        last_path_ = r.path;
        last_body_ = r.body;
      }
      // Counted before any wait, so Received() includes requests that are still delayed or held.
      ++received_;
      if (delay_.load() > 0) {
        r.ctx->WaitFor(std::chrono::milliseconds(delay_.load()));
      }
      if (isHeld(r.body)) {
        // Looks again every 5ms and ends on Release or when the request's context is done, so a
        // request given up does not stay here for good.
        ++held_;
        while (isHeld(r.body) && !r.ctx->Done()) r.ctx->WaitFor(std::chrono::milliseconds(5));
        --held_;
      }
      // The answer is read after the waiting, so a held request gets the one set last, not the one
      // in force when it arrived.
      std::lock_guard lock(mu_);
      return answer_;
    });
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    EXPECT_TRUE(server_->ListenUnix(socket_));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ScriptedAgent() {
    // Close lets Serve return, without which the join would wait for ever.
    server_->Close();
    thread_.join();
    // The handler uses mu_, answer_ and the counters, which are declared after server_ and so
    // would be destroyed before it. Resetting it here ends the server while they still exist.
    server_.reset();
    ::unlink(socket_.c_str());
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = net::Response::Json(status, std::move(body));
  }
  void Delay(int ms) { delay_ = ms; }
  // Requests whose body holds `needle` wait until Release(); Held() counts those waiting.
  void Hold(std::string needle) {
    std::lock_guard lock(mu_);
    hold_ = std::move(needle);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.clear();
  }
  int Held() const { return held_.load(); }
  int Received() const { return received_.load(); }
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string LastPath() {
    std::lock_guard lock(mu_);
    return last_path_;
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  net::Response answer_;
  std::string last_body_, last_path_;
  std::atomic<int> delay_{0};
  std::string hold_;
  std::atomic<int> held_{0};
  std::atomic<int> received_{0};

  bool isHeld(const std::string& body) {
    std::lock_guard lock(mu_);
    // An empty needle would be found in every body, so it has to stand for holding nothing.
    return !hold_.empty() && body.find(hold_) != std::string::npos;
  }
};

const base::ContextPtr kBg = base::Context::Background();

TEST(AgentClientTest, ErrorTextsOfTheAgentAnswers) {
  ScriptedAgent agent("texts");
  auto client = AgentClient::New(agent.socket());
  // The wanted text is a prefix, as decode errors go on with the parser's own words. Success takes
  // both a good status and "ok":true: 200 with false fails, and so does 503 with true. Where the
  // answer names no error, the HTTP status stands in for it.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {400,
       R"({"ok":false,"error":{"code":"invalid_payload","message":"json: bad"},"request_id":""})",
       "agent list-nodes failed: invalid_payload: json: bad"},
      {500, R"({"ok":false,"error":{"code":"internal_error","message":"invalid node_id"}})",
       "agent list-nodes failed: internal_error: invalid node_id"},
      {200, R"({"ok":false,"request_id":"x"})", "agent list-nodes failed with status: 200 OK"},
      {503, R"({"ok":true})", "agent list-nodes failed with status: 503 Service Unavailable"},
      {404, "404 page not found", "decode response: "},
      {200, R"({"ok":true,"result":{"not":"a list"}})", "decode result: "},
      // A failure answer is reported as such even when its result would not decode.
      {500, R"({"ok":false,"result":"junk","error":{"code":"internal_error","message":"boom"}})",
       "agent list-nodes failed: internal_error: boom"},
  };
  for (const auto& c : cases) {
    agent.Answer(c.status, c.body);
    auto r = client->ListNodes(kBg, "node-live-list");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
  }
  // The loop sent the same call each time, so the last request stands for them all: the caller's
  // id goes out as request_id, and a read without arguments still sends an empty payload object.
  EXPECT_EQ(agent.LastPath(), "/agent/v1/commands/list-nodes");
  EXPECT_EQ(agent.LastBody(), R"({"request_id":"node-live-list","payload":{}})");
}

// Each failed call is counted once by why it failed; the agent cannot grow the set of codes.
TEST(AgentClientTest, CountsFailuresByCodeAndTimesEveryCall) {
  ScriptedAgent agent("counted");
  telemetry::Registry registry;
  auto client = AgentClient::New(agent.socket(), AgentClient::kCallTimeout, AgentClient::kLateAfter,
                                 &registry);
  struct Case {
    int status;
    const char* body;
  } cases[] = {
      {400, R"({"ok":false,"error":{"code":"invalid_payload","message":"m"}})"},
      {500, R"({"ok":false,"error":{"code":"internal_error","message":"m"}})"},
      {500, R"({"ok":false,"error":{"code":"made_up_by_the_agent","message":"m"}})"},
      {200, R"({"ok":false})"},
      {404, "404 page not found"},
      {200, R"({"ok":true,"result":{"not":"a list"}})"},
      {200, R"({"ok":true,"result":[]})"},
  };
  for (const auto& c : cases) {
    agent.Answer(c.status, c.body);
    (void)client->ListNodes(kBg, "x");
  }
  std::string missing = tempSocket("counted-nobody");
  ::unlink(missing.c_str());
  auto unreachable =
      AgentClient::New(missing, AgentClient::kCallTimeout, AgentClient::kLateAfter, &registry);
  EXPECT_FALSE(unreachable->GetHostMetrics(kBg, "x"));

  std::string text;
  registry.WriteText(text);
  for (const char* line : {
           "vpndeck_agent_errors_total{code=\"invalid_payload\"} 1\n",
           "vpndeck_agent_errors_total{code=\"internal_error\"} 1\n",
           "vpndeck_agent_errors_total{code=\"other\"} 1\n",
           "vpndeck_agent_errors_total{code=\"unexpected_status\"} 2\n",
           "vpndeck_agent_errors_total{code=\"bad_answer\"} 1\n",
           "vpndeck_agent_errors_total{code=\"transport\"} 1\n",
           "vpndeck_agent_call_duration_seconds_count{command=\"list-nodes\"} 7\n",
           "vpndeck_agent_call_duration_seconds_count{command=\"get-host-metrics\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("made_up"), std::string::npos);
}

TEST(AgentClientTest, MissingOrNullResultsAreEmpty) {
  ScriptedAgent agent("empty");
  auto client = AgentClient::New(agent.socket());
  // Both forms count as success with nothing in it, unlike a result of the wrong type, which the
  // test above expects to be an error.
  for (const char* body : {R"({"ok":true,"request_id":"x"})", R"({"ok":true,"result":null})"}) {
    agent.Answer(200, body);
    auto nodes = client->ListNodes(kBg, "x");
    ASSERT_TRUE(nodes) << body;
    EXPECT_TRUE(nodes->empty());
    auto state = client->GetNATState(kBg, "x");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->LiveRender, "");
  }
}

TEST(AgentClientTest, HealthStatusAndDecode) {
  ScriptedAgent agent("health");
  auto client = AgentClient::New(agent.socket());
  // Health is judged by the HTTP status before the body. With 200 a "degraded" status is a value
  // for the caller and not an error, and the unknown member "x" is ignored.
  agent.Answer(503, "{}");
  auto down = client->Health(kBg);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "unexpected status: 503 Service Unavailable");
  agent.Answer(200, R"({"status":"degraded","service":"other","x":1})");
  auto up = client->Health(kBg);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, "degraded");
  EXPECT_EQ(up->service, "other");
  EXPECT_EQ(agent.LastPath(), "/agent/v1/health");
}

TEST(AgentClientTest, TransportFailures) {
  // With no file at the path the connection itself fails, and the error must name the socket so
  // that a wrong path can be spotted.
  std::string missing = tempSocket("nobody-home");
  ::unlink(missing.c_str());
  auto client = AgentClient::New(missing);
  auto r = client->ListNodes(kBg, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("do request: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find(missing), std::string::npos) << r.error().Text();
  EXPECT_FALSE(client->Health(kBg));

  ScriptedAgent agent("slow");
  agent.Answer(200, R"({"ok":true})");
  agent.Delay(3000);
  // The client's limit is 300ms and the agent answers after 3000ms. The bound of 2500ms lies
  // between them, so a call that waited for the answer would fail the check.
  auto quick = AgentClient::New(agent.socket(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = quick->ListNodes(kBg, "x");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text().rfind("do request: ", 0), 0u) << timed_out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // This client keeps its default limit, so the cancel after 100ms is what has to end the call.
  auto normal = AgentClient::New(agent.socket());
  auto ctx = base::Context::WithCancel(kBg);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = normal->ListNodes(ctx, "x");
  canceller.join();
  ASSERT_FALSE(cancelled);
  // The cause must stay recognisable inside the wrapped error, so that a caller who cancelled can
  // tell it from a failing agent.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Waits until `done` holds, for at most five seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  // The condition is evaluated again even after the loop saw it hold, so it must stay true once it
  // is.
  return done();
}

// Identical reads at once cost the agent one call; distinct reads wait at most
// kMaxReadsInFlight at a time, the next fails at once with the busy error, and commands that
// change the host still go through.
TEST(AgentClientTest, IdenticalReadsShareACallAndDistinctOnesAreBounded) {
  ScriptedAgent agent("busy");
  agent.Answer(200, R"({"ok":true})");
  agent.Hold("\"held\"");
  telemetry::Registry registry;
  auto client = AgentClient::New(agent.socket(), 15s, 30s, &registry);  // nothing turns late here

  std::atomic<int> listed{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.emplace_back([&] {
      auto nodes = client->ListNodes(kBg, "held");
      if (nodes) ++listed;
    });
  }
  // The logs of different nodes are different reads: they fill the bound.
  for (int i = 0; i < AgentClient::kMaxReadsInFlight - 1; ++i) {
    waiting.emplace_back([&, i] {
      (void)client->GetNodeLogs(kBg, "held", "n", "unit" + std::to_string(i), "journal", 10);
    });
  }
  ASSERT_TRUE(eventually([&] { return agent.Held() == AgentClient::kMaxReadsInFlight; }))
      << agent.Held();
  auto start = std::chrono::steady_clock::now();
  auto refused = client->GetHostMetrics(kBg, "extra");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a read beyond the bound waited";
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), usecase::port::ErrHostBusy)) << refused.error().Text();
  EXPECT_TRUE(client->ControlNodeService(kBg, "r", "n", "u.service", "restart"));
  agent.Release();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(listed.load(), 20);
  // 1 list + 7 log reads + the restart: the twenty lists were one call.
  EXPECT_EQ(agent.Received(), AgentClient::kMaxReadsInFlight + 1);
  std::string text;
  registry.WriteText(text);
  EXPECT_NE(text.find("vpndeck_agent_call_duration_seconds_count{command=\"list-nodes\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("vpndeck_agent_errors_total{code=\"busy\"} 1\n"), std::string::npos) << text;
}

// A stalled agent costs each caller the lateness limit at most, not the call's time limit: the
// callers waiting give up when the call turns late, new reads fail at once while it runs, and
// reads work again once it has ended.
TEST(AgentClientTest, ALateReadFailsFastUntilItEnds) {
  ScriptedAgent agent("late");
  agent.Answer(200, R"({"ok":true,"result":[]})");
  agent.Hold("list");
  telemetry::Registry registry;
  auto client = AgentClient::New(agent.socket(), 10s, 200ms, &registry);

  std::vector<std::thread> callers;
  std::atomic<int> late{0};
  std::atomic<std::int64_t> longest_ms{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto start = std::chrono::steady_clock::now();
      auto nodes = client->ListNodes(kBg, "list");
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      if (!nodes && base::Is(nodes.error(), usecase::port::ErrHostLate)) ++late;
      std::int64_t seen = longest_ms.load();
      while (ms > seen && !longest_ms.compare_exchange_weak(seen, ms)) {
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(late.load(), 4);
  EXPECT_LT(longest_ms.load(), 3000) << "a caller waited for the call's time limit";
  EXPECT_EQ(agent.Received(), 1);

  // Still running: another read, of anything, fails at once.
  auto start = std::chrono::steady_clock::now();
  auto refused = client->GetHostMetrics(kBg, "metrics");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), usecase::port::ErrHostLate)) << refused.error().Text();
  std::string text;
  registry.WriteText(text);
  // The four callers that gave up, and the read refused at once.
  EXPECT_NE(text.find("vpndeck_agent_errors_total{code=\"late\"} 5\n"), std::string::npos) << text;

  agent.Release();
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(client->ListNATRules(kBg, "after")); }));
}

TEST(AgentClientTest, RoundTripsAgainstTheMemoryAgent) {
  std::string socket = tempSocket("memory");
  auto server = agent::Server::New(std::make_shared<base::Logger>([](std::string_view) {}), socket,
                                   std::make_shared<agent::MemoryExecutor>());
  auto ctx = base::Context::WithCancel(kBg);
  std::thread t([&] { (void)server->Run(ctx); });
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  auto client = AgentClient::New(socket);

  auto health = client->Health(kBg);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, "ok");
  EXPECT_EQ(health->service, "hostkeep");
  auto created = client->CreateNode(kBg, "job_1",
                                    {.NodeID = "sstp_a",
                                     .UnitName = "sstpA.service",
                                     .UnitRender = "[Unit]\n",
                                     .RemoteSubnet = "10.1.0.0/24",
                                     .RemoteGateway = "10.1.0.1"});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->SystemdState, "active");
  auto nodes = client->ListNodes(kBg, "node-live-list");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].RemoteSubnet, "10.1.0.0/24");
  auto stopped = client->ControlNodeService(kBg, "job_2", "sstp_a", "sstpA.service", "stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->SystemdState, "inactive");
  auto bad = client->ControlNodeService(kBg, "job_3", "sstp_a", "sstpA.service", "dance");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text(),
      "agent control-node-service failed: systemd_error: unsupported node service action: dance");
  auto logs = client->GetNodeLogs(kBg, "sstp_a:logs", "sstp_a", "sstpA.service", "", 0);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->Lines->size(), 3u);
  auto rollback = client->RollbackNAT(kBg, "job_4", "");
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().Text(),
            "agent rollback-nat failed: iptables_error: no nat backup available");
  auto applied = client->ApplyNAT(kBg, "job_5", "",
                                  "*nat\n-A PREROUTING -d 1.2.3.4 -p tcp "
                                  "--dport 80 -j DNAT --to-destination 10.1.0.5:80\nCOMMIT",
                                  "", 0);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->RulesApplied, 1);
  EXPECT_EQ(client->ListNATRules(kBg, "x")->size(), 1u);
  EXPECT_EQ(client->ListNetworkInterfaces(kBg, "x")->size(), 2u);
  EXPECT_EQ(*client->ListDefaultRouteInterfaces(kBg, "x"), std::vector<std::string>{"eth0"});
  EXPECT_EQ(client->GetHostMetrics(kBg, "system-health")->CPUUsagePct, 3.8);
  auto access =
      client->ApplyNetworkAccess(kBg, "job_6",
                                 {.Enabled = true,
                                  .InterfaceName = "eth0",
                                  .Mode = "nat",
                                  .AllowedSubnets = std::vector<std::string>{"10.1.0.0/24"}});
  ASSERT_TRUE(access);
  EXPECT_EQ(access->RulesApplied, 7);
  auto updated = client->UpdateNode(
      kBg, "job_7",
      {.NodeID = "sstp_b", .UnitName = "sstpB.service", .PreviousNodeID = "sstp_a"});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(client->DeleteNode(kBg, "job_8", "sstp_b", "sstpB.service"));
  EXPECT_TRUE(client->ListNodes(kBg, "x")->empty());
  EXPECT_EQ(client->RunNodeCheck(kBg, "job_9", "sstp_b", "")->SystemdState, "inactive");
  ctx->Cancel();
  t.join();
}

}  // namespace
}  // namespace hostlink
