// The tunnel watch against the memory agent over its socket, with the real dispatcher running
// the restarts it queues and a driven clock: each scenario breaks something, lets simulated time
// pass, and reads what the store, the jobs and the events say.
#include "usecase/watch/watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/memory/memory_executor.h"
#include "agent/server/command_server.h"
#include "domain/values.h"
#include "hostlink/agent_client.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/job/dispatcher.h"
#include "usecase/node/action_service.h"
#include "usecase/node/command_service.h"
#include "usecase/watch/system_reachability.h"

namespace usecase::watch {
namespace {

using namespace std::chrono_literals;
using Fault = agent::MemoryExecutor::Fault;

const base::ContextPtr kBg = base::Context::Background();

// A TCP server on loopback that accepts and closes; Stop and Start keep its port.
class LoopbackServer {
 public:
  LoopbackServer() { Start(); }
  ~LoopbackServer() { Stop(); }
  void Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 512), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) > 0) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) ::close(c);
        }
      }
    });
  }
  void Stop() {
    if (fd_ < 0) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The system's resolver and sockets, with a hook the test can run inside the pass's checks.
class HookedReachability final : public port::Reachability {
 public:
  std::function<void()> hook;
  base::Result<std::vector<std::string>> Resolve(const base::ContextPtr& ctx,
                                                 const std::string& host) override {
    if (hook) std::exchange(hook, nullptr)();
    return system_.Resolve(ctx, host);
  }
  base::Status Connect(const base::ContextPtr& ctx, const std::string& address, std::int64_t port,
                       std::chrono::milliseconds timeout) override {
    return system_.Connect(ctx, address, port, timeout);
  }

 private:
  SystemReachability system_;
};

struct Checks {
  bool route = true, dns = true, tcp = true;
};

// Public members: the tables of cases below reach into the fixture.
class WatchTest : public ::testing::Test {
 public:
  WatchTest() {
    socket_path =
        (std::filesystem::temp_directory_path() / ("watch-" + std::to_string(::getpid()) + ".sock"))
            .string();
    ::unlink(socket_path.c_str());
    server = agent::Server::New(logger, socket_path, memory);
    serving = std::thread([this] { (void)server->Run(server_ctx); });
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_path); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    client = hostlink::AgentClient::New(socket_path);
    dispatcher = std::make_unique<job::Dispatcher>(env.store, client, client, client, 10s, clock,
                                                   logger, [] { return base::Time(); });
  }
  ~WatchTest() override {
    server_ctx->Cancel();
    serving.join();
  }

  Watch& StartWatch(std::size_t per_minute = 30) {
    watcher = std::make_unique<Watch>(env.store, client, client, reach, nullptr, clock, logger,
                                      WatchSettings{.max_restarts_per_min = per_minute, .seed = 7});
    return *watcher;
  }

  // A node created as an operator creates one, brought up by its job.
  std::string AddNode(const std::string& code, const std::string& host, Checks checks = {},
                      std::int64_t attempts = 3, bool dispatch = true) {
    node::CommandService commands(env.store, clock);
    auto job = commands.Create(
        kBg, {.Code = code,
              .DisplayName = code,
              .Host = host,
              .SSTPPort = tcp.port(),
              .Route = {.RemoteSubnet = "10." + std::to_string(next_subnet / 256) + "." +
                                        std::to_string(next_subnet % 256) + ".0/24"},
              .Monitor = {.Enabled = true,
                          .MaxRestartAttempts = attempts,
                          .DNSCheckEnabled = checks.dns,
                          .TCPCheckEnabled = checks.tcp,
                          .RouteCheckEnabled = checks.route}});
    ++next_subnet;
    if (!job) {
      ADD_FAILURE() << job.error().Text();
      return "";
    }
    if (dispatch) Dispatch();
    return job->TargetID;
  }

  void Dispatch() { ASSERT_TRUE(dispatcher->DispatchPending(kBg)); }

  // Lets `seconds` of simulated time pass in steps, a watch pass and a dispatcher pass each.
  void Advance(int seconds, int step = 5, bool dispatch = true) {
    for (int t = 0; t < seconds; t += step) {
      now = now.Add(std::chrono::seconds(step));
      clock->Set(now);
      ASSERT_TRUE(watcher->Pass(kBg));
      if (dispatch) Dispatch();
    }
  }

  domain::NodeRuntimeState Runtime(const std::string& id) {
    auto rt = env.runtimes->GetByNode(kBg, id);
    EXPECT_TRUE(rt);
    return rt ? *rt : domain::NodeRuntimeState{};
  }
  domain::NodeWatchView View(const std::string& id) {
    auto a = env.aggregates->Load(kBg, id);
    EXPECT_TRUE(a);
    return watcher->ViewOf({.Node = a->node, .Service = a->service, .MonitorPolicy = a->monitor});
  }
  // The watch's events of one type (about one node, when given), oldest first.
  std::vector<domain::SystemEvent> Events(std::string_view type, const std::string& id = "") {
    auto all = env.events->List(kBg);
    EXPECT_TRUE(all);
    std::vector<domain::SystemEvent> out;
    for (auto& e : *all) {
      EXPECT_EQ(e.Source, "watch");
      if (e.EventType == type && e.Title.starts_with(id)) out.push_back(e);
    }
    return out;
  }
  std::vector<domain::Job> Restarts(const std::string& id = "") {
    auto jobs = env.jobs->List(kBg);
    EXPECT_TRUE(jobs);
    std::vector<domain::Job> out;
    for (auto& j : *jobs) {
      if (j.JobType == "node.restart" && (id.empty() || j.TargetID == id)) out.push_back(j);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  testsupport::LogCapture capture;
  std::shared_ptr<const base::Logger> logger = capture.logger;
  testsupport::StoreEnv env;
  base::Time now = testsupport::TestNow();
  std::shared_ptr<base::FixedClock> clock = std::make_shared<base::FixedClock>(now);
  std::shared_ptr<agent::MemoryExecutor> memory = std::make_shared<agent::MemoryExecutor>();
  std::shared_ptr<HookedReachability> reach = std::make_shared<HookedReachability>();
  LoopbackServer tcp;
  std::string socket_path;
  std::unique_ptr<agent::Server> server;
  base::ContextPtr server_ctx = base::Context::WithCancel(kBg);
  std::thread serving;
  std::shared_ptr<hostlink::AgentClient> client;
  std::unique_ptr<job::Dispatcher> dispatcher;
  std::unique_ptr<Watch> watcher;
  int next_subnet = 1;
};

// A fault the watch sees, how it reads, and whether a restart heals it.
struct FaultCase {
  std::string name;
  std::string host;
  std::function<void(WatchTest&, const std::string& id)> fail;  // null: failing from the start
  std::function<void(WatchTest&, const std::string& id)> mend;  // null: a restart mends it
  std::string code;
};

TEST_F(WatchTest, SeesEachFaultRestartsAndSeesTheRecovery) {
  const std::vector<FaultCase> cases = {
      {"route removed", "127.0.0.1",
       [](WatchTest& t, const std::string& id) { t.memory->Break(id, Fault::kRoute); }, nullptr,
       "route_missing"},
      {"server stopped", "127.0.0.1", [](WatchTest& t, const std::string&) { t.tcp.Stop(); },
       [](WatchTest& t, const std::string&) { t.tcp.Start(); }, "tcp_443_unreachable"},
      {"unresolvable host", "vpn.example.invalid", nullptr, nullptr, "dns_unresolved"},
  };
  StartWatch();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = AddNode("n" + std::to_string(next_subnet), c.host);
    Advance(300);  // the first check falls within one interval
    if (c.fail) {
      EXPECT_EQ(Runtime(id).EffectiveStatus, "healthy");
      EXPECT_EQ(View(id).FailuresInRow, 0);
      ASSERT_TRUE(Restarts(id).empty());
      c.fail(*this, id);
      Advance(300);
    }
    auto down = Events("node_down", id);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_NE(down[0].Message.find(c.code), std::string::npos) << down[0].Message;
    ASSERT_FALSE(Restarts(id).empty());
    const domain::Job restart = Restarts(id)[0];
    auto audits = env.audits->List(kBg);
    ASSERT_TRUE(audits);
    auto audit = std::find_if(audits->begin(), audits->end(), [&](const domain::AuditLog& a) {
      return a.ID == "audit_" + restart.ID.substr(4);
    });
    ASSERT_NE(audit, audits->end());
    EXPECT_TRUE(audit->Reason.starts_with("watch: " + c.code)) << audit->Reason;
    EXPECT_EQ(audit->Actor, "watch");
    ASSERT_TRUE(View(id).LastCheck.has_value());

    if (!c.fail) {  // never mended: the name stays unresolvable
      EXPECT_FALSE(Runtime(id).DNSResolves);
      EXPECT_EQ(View(id).LastCheck->DNSResolves, false);
      EXPECT_EQ(View(id).LastCheck->FailedCheck, c.code);
      EXPECT_GT(View(id).FailuresInRow, 0);
      continue;
    }
    if (c.mend) c.mend(*this, id);
    Advance(1200);
    domain::NodeRuntimeState rt = Runtime(id);
    EXPECT_EQ(rt.EffectiveStatus, "healthy");
    EXPECT_TRUE(rt.RoutePresentActual);
    EXPECT_TRUE(rt.TCP443Reachable);
    EXPECT_TRUE(rt.DNSResolves);
    EXPECT_EQ(rt.LastErrorCode, "");
    auto recovered = Events("node_recovered", id);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_NE(recovered[0].Message.find("down for"), std::string::npos);
    EXPECT_EQ(View(id).FailuresInRow, 0);
  }
}

TEST_F(WatchTest, StopsAfterTheLastAttemptUntilAnOperatorActs) {
  StartWatch();
  const std::string id = AddNode("stuck", "127.0.0.1", {}, 2);
  Advance(300);
  memory->Break(id, Fault::kUnit, /*survives_restart=*/true);
  Advance(3600);
  EXPECT_EQ(Restarts().size(), 2u);
  domain::NodeRuntimeState rt = Runtime(id);
  EXPECT_EQ(rt.EffectiveStatus, "error");
  EXPECT_EQ(rt.LastErrorCode, "restart_limit_reached");
  EXPECT_EQ(Events("restart_limit_reached").size(), 1u);
  domain::NodeWatchView view = View(id);
  EXPECT_TRUE(view.RestartLimitReached);
  EXPECT_EQ(view.RestartAttempts, 2);

  // The operator's restart starts a new episode.
  node::ActionService actions(env.store, clock);
  ASSERT_TRUE(actions.Restart(kBg, id));
  Dispatch();
  Advance(5);
  view = View(id);
  EXPECT_FALSE(view.RestartLimitReached);
  EXPECT_EQ(view.RestartAttempts, 0);
}

struct UplinkCase {
  std::string name;
  std::function<void(WatchTest&)> cut, restore;
};

TEST_F(WatchTest, RestartsNothingWhileTheUplinkIsDownAndResumesAfter) {
  const std::vector<UplinkCase> cases = {
      {"no default route", [](WatchTest& t) { t.memory->SetUplinkDown(true); },
       [](WatchTest& t) { t.memory->SetUplinkDown(false); }},
      {"most servers unreachable", [](WatchTest& t) { t.tcp.Stop(); },
       [](WatchTest& t) { t.tcp.Start(); }},
  };
  StartWatch();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddNode("up" + std::to_string(i), "127.0.0.1"));
  Advance(300);
  for (const UplinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t downs = Events("uplink_down").size(), backs = Events("uplink_back").size();
    const std::size_t restarts = Restarts().size();
    c.cut(*this);
    // With the servers unreachable the fault is plain; with no default route, a node must fail.
    memory->Break(ids[0], Fault::kRoute);
    Advance(1200);
    EXPECT_EQ(Restarts().size(), restarts);
    EXPECT_EQ(Events("uplink_down").size(), downs + 1);
    c.restore(*this);
    Advance(1200);
    EXPECT_EQ(Events("uplink_back").size(), backs + 1);
    EXPECT_GT(Restarts().size(), restarts);
    for (const std::string& id : ids) EXPECT_EQ(Runtime(id).EffectiveStatus, "healthy") << id;
  }
}

TEST_F(WatchTest, RestartsManyFailedNodesAtTheConfiguredRateOldestFirst) {
  constexpr int kNodes = 500;
  StartWatch(30);
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) {
    ids.push_back(
        AddNode("many" + std::to_string(i), "127.0.0.1", {.dns = false, .tcp = false}, 3, false));
  }
  Dispatch();
  Advance(300, 10);
  for (const std::string& id : ids) memory->Break(id, Fault::kRoute);
  const base::Time broken = now;
  Advance(300, 1, /*dispatch=*/false);

  std::vector<domain::Job> restarts = Restarts();
  ASSERT_GE(restarts.size(), 100u);  // about 30 a minute, slowed by up to a quarter
  ASSERT_LE(restarts.size(), 150u);
  for (std::size_t i = 0; i + 30 < restarts.size(); ++i) {
    EXPECT_GE(restarts[i + 30].CreatedAt.Sub(restarts[i].CreatedAt), std::chrono::seconds(60))
        << "31 restarts within a minute from restart " << i;
  }
  // Oldest failure first: the nodes seen down earlier are restarted earlier.
  std::map<std::string, base::Time> down_at;
  for (const auto& e : Events("node_down")) {
    if (e.CreatedAt >= broken) down_at.emplace(e.Title.substr(0, e.Title.find(' ')), e.CreatedAt);
  }
  for (std::size_t i = 1; i < restarts.size(); ++i) {
    EXPECT_LE(down_at[restarts[i - 1].TargetID], down_at[restarts[i].TargetID]) << i;
  }
  EXPECT_LE(watcher->LastPass().list_nodes_calls, 1u);
}

TEST_F(WatchTest, LeavesANodeTheOperatorStoppedDuringAnEpisode) {
  StartWatch();
  const std::string id = AddNode("stopped", "127.0.0.1");
  Advance(300);
  memory->Break(id, Fault::kUnit, /*survives_restart=*/true);
  while (Restarts().empty()) Advance(5);
  node::ActionService actions(env.store, clock);
  ASSERT_TRUE(actions.Stop(kBg, id));
  Dispatch();
  const std::size_t restarts = Restarts().size();
  Advance(3600);
  EXPECT_EQ(Restarts().size(), restarts);
  domain::NodeRuntimeState rt = Runtime(id);
  EXPECT_EQ(rt.EffectiveStatus, "stopped");
  EXPECT_EQ(View(id).State, "paused");
}

TEST_F(WatchTest, LeavesARuntimeStateAJobChangedDuringThePass) {
  StartWatch();
  const std::string id = AddNode("raced", "127.0.0.1");
  Advance(300);
  memory->Break(id, Fault::kRoute);
  // While the pass checks, a job records its own outcome on the same runtime state.
  reach->hook = [&] {
    domain::NodeRuntimeState rt = Runtime(id);
    rt.LastErrorMessage = "written by a job";
    rt.Version++;
    ASSERT_TRUE(env.runtimes->Save(kBg, rt));
  };
  while (reach->hook) Advance(5, 5, false);
  EXPECT_EQ(watcher->LastPass().dropped, 1u);
  EXPECT_EQ(Runtime(id).LastErrorMessage, "written by a job");
  EXPECT_TRUE(Restarts().empty());
  EXPECT_TRUE(Events("node_down").empty());

  // The next pass reads the new version and records its own view.
  Advance(5, 5, false);
  EXPECT_EQ(Runtime(id).LastErrorCode, "route_missing");
  EXPECT_EQ(Restarts().size(), 1u);
}

}  // namespace
}  // namespace usecase::watch
