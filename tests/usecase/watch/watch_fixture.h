// What the tunnel watch's tests stand on: the store, the real dispatcher running the restarts
// the watch queues, a driven clock, an agent over its socket, a TCP server on loopback for the
// nodes' servers, and one of two hosts behind the agent:
// - the memory executor, which breaks a node's unit or route on demand;
// - the host-acting executor inside a network namespace of the test's own, with the real ip
//   (routes through a veth named ppp0, the default route through wan0, the namespace's own
//   sysfs) and the doubles of systemctl, which serve each unit's state as systemd prints it.
//   A unit's restart adds its lost route again, as its start line would.
// Each scenario breaks something through the host, lets simulated time pass, and reads what the
// store, the jobs and the events say.
#pragma once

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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/memory_executor.h"
#include "agent/server/command_server.h"
#include "agent/system/system_executor.h"
#include "domain/values.h"
#include "hostlink/agent_client.h"
#include "support/fake_host.h"
#include "support/host_doubles.h"
#include "support/netns.h"
#include "support/store_env.h"
#include "usecase/job/dispatcher.h"
#include "usecase/node/command_service.h"
#include "usecase/watch/system_reachability.h"
#include "usecase/watch/watch.h"

namespace usecase::watch {

using namespace std::chrono_literals;

inline const base::ContextPtr kBg = base::Context::Background();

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

// A node as the host knows it.
struct HostedNode {
  std::string id, unit, subnet;
};

// The host behind the agent, and what a scenario can do to it.
class WatchedHost {
 public:
  virtual ~WatchedHost() = default;
  virtual agent::Executors Executors() = 0;
  // Before the node's create job: its unit will come up and its route with it.
  virtual void Expect(const HostedNode&) {}
  // The route goes away; a restart of the unit brings it back.
  virtual void BreakRoute(const HostedNode& n) = 0;
  // The unit fails and stays failed through restarts, until Mend.
  virtual void BreakUnit(const HostedNode& n) = 0;
  virtual void Mend(const HostedNode& n) = 0;
  // No default route up: the host has lost its uplink.
  virtual void SetUplinkDown(bool down) = 0;
};

class MemoryHost final : public WatchedHost {
 public:
  using Fault = agent::MemoryExecutor::Fault;
  agent::Executors Executors() override { return agent::Executors::Of(memory); }
  void BreakRoute(const HostedNode& n) override { memory->Break(n.id, Fault::kRoute); }
  void BreakUnit(const HostedNode& n) override { memory->Break(n.id, Fault::kUnit, true); }
  void Mend(const HostedNode& n) override { memory->Mend(n.id); }
  void SetUplinkDown(bool down) override { memory->SetUplinkDown(down); }

  std::shared_ptr<agent::MemoryExecutor> memory = std::make_shared<agent::MemoryExecutor>();
};

// Runs the host's tools in the namespace; a unit that starts again adds its route back when it
// lost it, as the unit's start line does on a real host.
class UnitStartRunner final : public agent::CommandRunner {
 public:
  explicit UnitStartRunner(std::string ns) : inner_(std::move(ns)) {}

  // From now on a restart of `n.unit` brings its route back.
  void RouteLost(const HostedNode& n) {
    std::lock_guard lock(mu_);
    routeless_[n.unit] = n;
  }
  void RouteBack(const HostedNode& n) {
    std::lock_guard lock(mu_);
    routeless_.erase(n.unit);
  }

  agent::CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                           const std::vector<std::string>& args) override {
    agent::CommandOutput out = inner_.Run(ctx, name, args);
    if (name == "systemctl" && args.size() == 2 && args[0] == "restart" && out.ok()) {
      std::lock_guard lock(mu_);
      if (auto it = routeless_.find(args[1]); it != routeless_.end()) {
        (void)inner_.Run(ctx, "ip", {"route", "replace", it->second.subnet, "dev", "ppp0"});
        routeless_.erase(it);
      }
    }
    return out;
  }
  agent::CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                                const std::string& name,
                                const std::vector<std::string>& args) override {
    return inner_.RunInput(ctx, input, name, args);
  }

 private:
  testsupport::NetnsRunner inner_;
  std::mutex mu_;
  std::map<std::string, HostedNode> routeless_;  // by unit
};

class NamespaceHost final : public WatchedHost {
 public:
  explicit NamespaceHost(const std::filesystem::path& dir) : dir_(dir) {}

  // Builds the namespace; sets `why` instead when this process may not create namespaces.
  void Start() {
    if (why = testsupport::RootWhyNot(); !why.empty()) return;
    auto created = testsupport::NetNamespace::Create();
    ASSERT_TRUE(created) << created.error().Text();
    ns_ = std::move(*created);
    ASSERT_TRUE(ns_->AddVethPair("wan0", "wan0peer"));
    ASSERT_TRUE(ns_->AddVethPair("ppp0", "ppp0peer"));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "wan0"}));
    ASSERT_NO_FATAL_FAILURE(SetUplinkDown(false));
    auto sys = ns_->MountSysfs((dir_ / "sys").string());
    ASSERT_TRUE(sys) << sys.error().Text();
    sys_class_net_ = *sys;
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / "doubles").string());
    doubles_->InstallInProcess();
    runner_ = std::make_shared<UnitStartRunner>(ns_->name());
  }

  agent::Executors Executors() override {
    return agent::NewSystemExecutor({.SystemdUnitsDir = (dir_ / "units").string(),
                                     .MonitorConfigDir = (dir_ / "monitor").string(),
                                     .ManagedStateDir = (dir_ / "state").string(),
                                     .SSTPClientPath = doubles_->binDir() + "/sstpc",
                                     .SysClassNetDir = sys_class_net_},
                                    runner_);
  }
  void Expect(const HostedNode& n) override {
    doubles_->ServeUnits({{n.unit, "active", "enabled"}});
    addRoute(n);
  }
  void BreakRoute(const HostedNode& n) override {
    ASSERT_TRUE(ns_->Exec({"ip", "route", "del", n.subnet}));
    runner_->RouteLost(n);
  }
  void BreakUnit(const HostedNode& n) override {
    doubles_->ServeUnits({{n.unit, "failed", "enabled"}});
  }
  void Mend(const HostedNode& n) override {
    doubles_->ServeUnits({{n.unit, "active", "enabled"}});
    runner_->RouteBack(n);
    addRoute(n);
  }
  void SetUplinkDown(bool down) override {
    if (down) {
      ASSERT_TRUE(ns_->Exec({"ip", "route", "del", "default"}));
    } else {
      ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "wan0"}));
    }
  }

  std::string why;  // why the test is skipped; empty when it runs

 private:
  void addRoute(const HostedNode& n) {
    ASSERT_TRUE(ns_->Exec({"ip", "route", "replace", n.subnet, "dev", "ppp0"}));
  }

  std::filesystem::path dir_;
  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<testsupport::HostDoubles> doubles_;
  std::shared_ptr<UnitStartRunner> runner_;
  std::string sys_class_net_;
};

enum class HostKind { kMemory, kNamespace };

inline std::string HostName(const ::testing::TestParamInfo<HostKind>& info) {
  return info.param == HostKind::kMemory ? "MemoryExecutor" : "SystemExecutorInANamespace";
}

struct Checks {
  bool route = true, dns = true, tcp = true;
};

// Public members: the tables of cases reach into the fixture.
class WatchFixture : public ::testing::Test {
 public:
  ~WatchFixture() override {
    if (server) {
      server_ctx->Cancel();
      serving.join();
    }
    host.reset();
    std::filesystem::remove_all(dir);
  }

  // Starts the agent over `kind` of host; skips the test when that host cannot be had here.
  void Boot(HostKind kind) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name());
    std::replace(name.begin(), name.end(), '/', '-');
    dir = std::filesystem::temp_directory_path() /
          ("watch-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (kind == HostKind::kMemory) {
      auto m = std::make_unique<MemoryHost>();
      memory = m->memory;
      host = std::move(m);
    } else {
      auto ns = std::make_unique<NamespaceHost>(dir);
      ASSERT_NO_FATAL_FAILURE(ns->Start());
      if (!ns->why.empty()) GTEST_SKIP() << "no network namespace: " << ns->why;
      host = std::move(ns);
    }
    socket_path = (dir / "agent.sock").string();
    server = agent::Server::New(logger, socket_path, host->Executors());
    serving = std::thread([this] { (void)server->Run(server_ctx); });
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_path); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    client = hostlink::AgentClient::New(socket_path);
    dispatcher = std::make_unique<job::Dispatcher>(env.store, client, client, client, 10s, clock,
                                                   logger, [] { return base::Time(); });
  }

  Watch& StartWatch(std::size_t per_minute = 30) {
    watcher = std::make_unique<Watch>(env.store, client, client, reach, nullptr, clock, logger,
                                      WatchSettings{.max_restarts_per_min = per_minute, .seed = 7});
    return *watcher;
  }

  // A node created as an operator creates one, brought up by its job.
  std::string AddNode(const std::string& code, const std::string& host_name, Checks checks = {},
                      std::int64_t attempts = 3, bool dispatch = true) {
    const std::string subnet = "10." + std::to_string(next_subnet / 256) + "." +
                               std::to_string(next_subnet % 256) + ".0/24";
    ++next_subnet;
    node::CommandService commands(env.store, clock);
    auto job = commands.Create(kBg, {.Code = code,
                                     .DisplayName = code,
                                     .Host = host_name,
                                     .SSTPPort = tcp.port(),
                                     .Route = {.RemoteSubnet = subnet},
                                     .Monitor = {.Enabled = true,
                                                 .MaxRestartAttempts = attempts,
                                                 .DNSCheckEnabled = checks.dns,
                                                 .TCPCheckEnabled = checks.tcp,
                                                 .RouteCheckEnabled = checks.route}});
    if (!job) {
      ADD_FAILURE() << job.error().Text();
      return "";
    }
    auto service = env.services->GetByNode(kBg, job->TargetID);
    EXPECT_TRUE(service);
    nodes[job->TargetID] = {job->TargetID, service ? service->SystemdUnitName : "", subnet};
    host->Expect(nodes[job->TargetID]);
    if (dispatch) Dispatch();
    return job->TargetID;
  }
  const HostedNode& Hosted(const std::string& id) { return nodes.at(id); }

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

  std::filesystem::path dir;
  testsupport::LogCapture capture;
  std::shared_ptr<const base::Logger> logger = capture.logger;
  testsupport::StoreEnv env;
  base::Time now = testsupport::TestNow();
  std::shared_ptr<base::FixedClock> clock = std::make_shared<base::FixedClock>(now);
  std::unique_ptr<WatchedHost> host;
  std::shared_ptr<agent::MemoryExecutor> memory;  // on the memory host only
  std::map<std::string, HostedNode> nodes;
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

// The scenarios that involve the host run on both hosts.
class WatchTest : public WatchFixture, public ::testing::WithParamInterface<HostKind> {
 protected:
  void SetUp() override { Boot(GetParam()); }
};

// Those that are the watch's own logic run on the memory host.
class WatchOnMemoryTest : public WatchFixture {
 protected:
  void SetUp() override { Boot(HostKind::kMemory); }
};

}  // namespace usecase::watch
