// Test harness for the use cases that meet the store and the agent: a real store file in a
// private temporary directory with every repository over it, and a real agent (the command
// server on a Unix socket in that directory) in front of a scriptable executor. The executor
// delegates to the memory executor and lets a test fail, hold or replace the node mutations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/client.h"
#include "agent/server/command_server.h"
#include "agent/server/memory_executor.h"
#include "base/log.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/monitor_policy_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/node_route_repository.h"
#include "storage/kvstore/node_runtime_state_repository.h"
#include "storage/kvstore/node_service_repository.h"
#include "storage/kvstore/system_event_repository.h"
#include "storage/kvstore/system_repository.h"

namespace usecase_test {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = 5000ms) {
  // The steady clock keeps the deadline right when the system time is changed.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, for a condition that came true during the final sleep. It also means that a
  // zero timeout still tests the condition once.
  return pred();
}

// Owns one directory and deletes it with all its contents at the end, so it should be declared
// before the store and the agent that keep files in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer it can
    // change; the path is taken from the same string afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ucjob-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code doesn't throw, which matters in a destructor. A directory
    // that can't be removed is simply left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Every repository over one store file.
struct Store {
  explicit Store(const std::string& path) {
    auto opened = kvstore::DB::Open(base::Context::Background(), path);
    if (!opened) ADD_FAILURE() << opened.error().Text();
    db = std::move(*opened);
    // All the repositories are built on the one open database, so what is saved through one
    // belongs to the same store that the others read.
    jobs = std::make_shared<kvstore::JobRepository>(*db);
    nodes = std::make_shared<kvstore::NodeRepository>(*db);
    services = std::make_shared<kvstore::NodeServiceRepository>(*db);
    routes = std::make_shared<kvstore::NodeRouteRepository>(*db);
    monitors = std::make_shared<kvstore::MonitorPolicyRepository>(*db);
    natRules = std::make_shared<kvstore::NATRuleRepository>(*db);
    policies = std::make_shared<kvstore::NetworkAccessPolicyRepository>(*db);
    runtimes = std::make_shared<kvstore::NodeRuntimeStateRepository>(*db);
    audit = std::make_shared<kvstore::AuditLogRepository>(*db);
    events = std::make_shared<kvstore::SystemEventRepository>(*db);
    info = std::make_shared<kvstore::SystemRepository>(*db);
  }
  // Closes the database before the members are released. A repository shared out of here must not
  // be used after that. The result is dropped because a destructor can't return it.
  ~Store() { (void)db->Close(); }

  // Declared first, so it is destroyed last, after this struct has let go of its repositories.
  std::unique_ptr<kvstore::DB> db;
  std::shared_ptr<kvstore::JobRepository> jobs;
  std::shared_ptr<kvstore::NodeRepository> nodes;
  std::shared_ptr<kvstore::NodeServiceRepository> services;
  std::shared_ptr<kvstore::NodeRouteRepository> routes;
  std::shared_ptr<kvstore::MonitorPolicyRepository> monitors;
  std::shared_ptr<kvstore::NATRuleRepository> natRules;
  std::shared_ptr<kvstore::NetworkAccessPolicyRepository> policies;
  std::shared_ptr<kvstore::NodeRuntimeStateRepository> runtimes;
  std::shared_ptr<kvstore::AuditLogRepository> audit;
  std::shared_ptr<kvstore::SystemEventRepository> events;
  std::shared_ptr<kvstore::SystemRepository> info;
};

// One node mutation as the agent received it.
struct AgentCall {
  std::string command;  // create-node, update-node, delete-node, control-node-service, ...
  // The action is filled in only for control-node-service. Fields that a command doesn't carry
  // stay empty, so a test can also check that something was not sent.
  std::string node_id, unit_name, action;
  // Only update-node fills these two.
  std::string previous_node_id, previous_unit_name;
  // Filled by create-node and update-node, as is the route.
  std::string unit_render, monitor_config_render;
  protocol::NodeRoute route;
};

// The memory executor with hooks on the node mutations.
class ScriptedExecutor final : public agent::Executor {
 public:
  // Fails every node mutation with this text while set.
  void FailWith(std::optional<std::string> message) {
    // An empty optional turns the failure off. The text is read once a call gets past the hold, so
    // setting it while calls are held also affects them.
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }
  // While held, node mutations wait until Release() or the end of their request.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Notified after the lock is gone, so a woken call doesn't run straight into a mutex that is
    // still held.
    cv_.notify_all();
  }
  // Replaces the answer of run-node-check.
  void CheckAnswers(protocol::NodeStatusResult r) {
    // Stays in force for every later check. A text set with FailWith still comes first.
    std::lock_guard lock(mu_);
    check_ = std::move(r);
  }
  // Returns a copy made under the lock, so a test can look through it while the server adds more
  // calls.
  std::vector<AgentCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts calls that have entered and not yet returned, held ones included. The count goes up
  // just before the call is recorded, so a count of 1 can be seen a moment before Calls() shows
  // it.
  int InFlight() const { return in_flight_.load(); }
  int MaxInFlight() const { return max_in_flight_.load(); }

  // The work is passed as a function, so that the memory executor is reached only if the call is
  // neither abandoned nor told to fail. Capturing by reference is fine because Mutation runs it
  // before returning.
  base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const protocol::CreateNodePayload& p) override {
    return Mutation(ctx,
                    AgentCall{.command = "create-node",
                              .node_id = p.node_id,
                              .unit_name = p.unit_name,
                              .unit_render = p.unit_render,
                              .monitor_config_render = p.monitor_config_render,
                              .route = p.route},
                    [&] { return inner_.CreateNode(ctx, p); });
  }
  base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const protocol::UpdateNodePayload& p) override {
    return Mutation(ctx,
                    AgentCall{.command = "update-node",
                              .node_id = p.node_id,
                              .unit_name = p.unit_name,
                              .previous_node_id = p.previous_node_id,
                              .previous_unit_name = p.previous_unit_name,
                              .unit_render = p.unit_render,
                              .monitor_config_render = p.monitor_config_render,
                              .route = p.route},
                    [&] { return inner_.UpdateNode(ctx, p); });
  }
  // Only the id and the unit name are recorded.
  base::Result<protocol::NodeStatusResult> DeleteNode(
      const Ctx& ctx, const protocol::DeleteNodePayload& p) override {
    return Mutation(
        ctx, AgentCall{.command = "delete-node", .node_id = p.node_id, .unit_name = p.unit_name},
        [&] { return inner_.DeleteNode(ctx, p); });
  }
  base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx& ctx, const protocol::NodeServiceActionPayload& p) override {
    return Mutation(ctx,
                    AgentCall{.command = "control-node-service",
                              .node_id = p.node_id,
                              .unit_name = p.unit_name,
                              .action = p.action},
                    [&] { return inner_.ControlNodeService(ctx, p); });
  }
  // A scripted answer replaces the memory executor's, but the call is recorded, held and failed
  // like the other mutations.
  base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx& ctx, const protocol::RunNodeCheckPayload& p) override {
    return Mutation(
        ctx, AgentCall{.command = "run-node-check", .node_id = p.node_id, .unit_name = p.unit_name},
        [&]() -> base::Result<protocol::NodeStatusResult> {
          // Mutation has released this mutex before it runs the function. It isn't recursive, so
          // locking it here would otherwise deadlock.
          std::lock_guard lock(mu_);
          if (check_) return *check_;
          return inner_.RunNodeCheck(ctx, p);
        });
  }

  // From here on the calls go straight to the memory executor: they are not recorded, and Hold and
  // FailWith don't affect them.
  base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx& c,
                                                  const protocol::ApplyNATPayload& p) override {
    return inner_.ApplyNAT(c, p);
  }
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& c, const protocol::ApplyNetworkAccessPayload& p) override {
    return inner_.ApplyNetworkAccess(c, p);
  }
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& c) override {
    std::lock_guard lock(mu_);
    // Has a switch of its own, so metrics can fail while node mutations work, and the other way
    // round.
    if (metrics_fail_) return base::Fail("metrics unavailable");
    return inner_.GetHostMetrics(c);
  }
  base::Result<protocol::NATStateResult> GetNATState(const Ctx& c) override {
    return inner_.GetNATState(c);
  }
  base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx& c, const protocol::GetNodeLogsPayload& p) override {
    return inner_.GetNodeLogs(c, p);
  }
  base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx& c, const protocol::GetNodeStatusPayload& p) override {
    return inner_.GetNodeStatus(c, p);
  }
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& c) override {
    return inner_.ListDefaultRouteInterfaces(c);
  }
  base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx& c) override {
    return inner_.ListNATBackups(c);
  }
  base::Result<List<protocol::NATRule>> ListNATRules(const Ctx& c) override {
    return inner_.ListNATRules(c);
  }
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& c) override {
    return inner_.ListNetworkInterfaces(c);
  }
  base::Result<List<protocol::ManagedNode>> ListNodes(const Ctx& c) override {
    return inner_.ListNodes(c);
  }
  base::Result<protocol::NATApplyResult> RollbackNAT(
      const Ctx& c, const protocol::RollbackNATPayload& p) override {
    return inner_.RollbackNAT(c, p);
  }

  void FailMetrics(bool fail) {
    std::lock_guard lock(mu_);
    metrics_fail_ = fail;
  }
  // Direct access for a test to set up or inspect state. Calls made through it skip the hooks and
  // aren't recorded.
  agent::MemoryExecutor& inner() { return inner_; }

 private:
  // The common path of the node mutations: count the call, record it, wait while held, then fail
  // or do the work. The order lets a test see a call that is still waiting or is later refused.
  template <class Fn>
  base::Result<protocol::NodeStatusResult> Mutation(const Ctx& ctx, AgentCall call, Fn fn) {
    int now = ++in_flight_;
    // Raises the maximum without a lock. If another thread changes it first, the exchange fails
    // and reloads seen: with now at 2 and seen at 1, a maximum that has just become 3 ends the
    // loop and is kept.
    for (int seen = max_in_flight_.load();
         now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    // Lowers the count on every way out, the early return for an abandoned request included.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight_};
    std::optional<std::string> fail;
    {
      // The wait gives this lock up while it sleeps, so other calls and Release() can get in. It
      // wakes every 5 ms because the end of a request doesn't signal the condition variable.
      std::unique_lock lock(mu_);
      calls_.push_back(std::move(call));
      while (held_ && !ctx->Done()) cv_.wait_for(lock, 5ms);
      // Checked after the hold as well, so a request that has ended never reaches the memory
      // executor, even if Release() came at the same moment.
      if (ctx->Done()) return base::Fail("request abandoned");
      // Copied while locked, because a test may change the text as soon as the lock is gone.
      fail = fail_;
    }
    if (fail) return base::Fail(*fail);
    return fn();
  }

  agent::MemoryExecutor inner_;
  // Guards the failure text, the scripted check, both flags and the recorded calls. The two
  // counters are atomic and are read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> fail_;
  std::optional<protocol::NodeStatusResult> check_;
  bool held_ = false;
  bool metrics_fail_ = false;
  std::vector<AgentCall> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// Captures log lines so that tests can look for what must never be logged.
struct LogCapture {
  // The mutex and the text are shared with the logger's callback, so a logger that outlives this
  // struct still writes to live memory. Copies of the struct see the same text.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  // Has to stay below the two members above: members are initialised in order of declaration, and
  // the callback copies both pointers.
  std::shared_ptr<const base::Logger> logger =
      std::make_shared<base::Logger>([mu = mu, text = text](std::string_view line) {
        std::lock_guard lock(*mu);
        text->append(line);
      });
  // Returns a copy under the lock, since other threads may still be logging.
  std::string Text() const {
    std::lock_guard lock(*mu);
    return *text;
  }
};

// The command server on a socket, serving `executor` until destroyed.
class RunningAgent {
 public:
  RunningAgent(const std::string& socket, std::shared_ptr<agent::Executor> executor)
      : socket_(socket) {
    server_ = agent::Server::New(log_.logger, socket, std::move(executor));
    // Started in the constructor body, when all members exist, including status_, which is
    // declared after the thread and written by it.
    thread_ = std::thread([this] { status_ = server_->Run(ctx_); });
    client_ = agentclient::Client::New(socket);
    // The socket exists once the server listens.
    EXPECT_TRUE(WaitUntil([&] { return client_->Health(base::Context::Background()).has_value(); }))
        << "agent did not come up on " << socket;
  }
  // Cancelling comes first, as it is what makes Run return; join would otherwise wait forever.
  // Joining here also ends the thread before the server and the context it uses are destroyed.
  ~RunningAgent() {
    ctx_->Cancel();
    thread_.join();
  }
  // A caller that wants to keep the client should copy the pointer, since the reference is valid
  // only as long as this object.
  const std::shared_ptr<agentclient::Client>& client() const { return client_; }

 private:
  std::string socket_;
  LogCapture log_;
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<agent::Server> server_;
  std::thread thread_;
  // Written by the server thread when Run returns, so it can be read only after the join.
  base::Status status_;
  std::shared_ptr<agentclient::Client> client_;
};

}  // namespace usecase_test
