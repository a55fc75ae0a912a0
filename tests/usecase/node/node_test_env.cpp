/*
 * Shared test support supplies a temporary database with its repositories, a scripted executor and
 * a real agent server on a temporary socket. A test loads the executor with nodes and rules, and
 * the server, running on its own thread, answers clients from them. That state is therefore
 * guarded by a mutex. Each fixture cleans up in its destructor, and the agent must be cancelled
 * before its thread is joined.
 */
#include "node_test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/log.h"

namespace node_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ucnode-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the finished
  // path is read from that same string afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters inside a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

Store::Store() {
  auto opened = kvstore::DB::Open(base::Context::Background(), dir.File("panel.db"));
  if (!opened) {
    // A constructor cannot use the fatal ASSERT macros because they return a value-less result, so
    // the failure is recorded and the process aborted before the repositories dereference a
    // missing database.
    ADD_FAILURE() << opened.error().Text();
    std::abort();
  }
  db = std::move(opened).value();
  nodes = std::make_shared<kvstore::NodeRepository>(*db);
  services = std::make_shared<kvstore::NodeServiceRepository>(*db);
  routes = std::make_shared<kvstore::NodeRouteRepository>(*db);
  runtimes = std::make_shared<kvstore::NodeRuntimeStateRepository>(*db);
  monitors = std::make_shared<kvstore::MonitorPolicyRepository>(*db);
  natRules = std::make_shared<kvstore::NATRuleRepository>(*db);
  jobs = std::make_shared<kvstore::JobRepository>(*db);
  audits = std::make_shared<kvstore::AuditLogRepository>(*db);
}

// The destructor body runs before members are destroyed, so the database is closed while the
// repositories and directory still exist.
Store::~Store() { (void)db->Close(); }

namespace {
// One untyped failure converts to whichever Result type the calling operation returns.
base::Unexpected NotScripted() { return base::Fail("not scripted in this test"); }
}  // namespace

void ScriptedExecutor::SetNodes(std::vector<protocol::ManagedNode> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}

void ScriptedExecutor::SetNATRules(std::vector<protocol::NATRule> rules) {
  std::lock_guard lock(mu_);
  natRules_ = std::move(rules);
}

void ScriptedExecutor::FailNATRules(bool fail) {
  std::lock_guard lock(mu_);
  failNATRules_ = fail;
}

std::optional<protocol::GetNodeLogsPayload> ScriptedExecutor::LastLogsRequest() const {
  std::lock_guard lock(mu_);
  return lastLogs_;
}

base::Result<protocol::NodeLogsResult> ScriptedExecutor::GetNodeLogs(
    const Ctx&, const protocol::GetNodeLogsPayload& p) {
  std::lock_guard lock(mu_);
  // The request is stored before the reply is built, and each call replaces the previous one. The
  // reply echoes the id, unit and source, so a test can check them from both ends.
  lastLogs_ = p;
  return protocol::NodeLogsResult{.node_id = p.node_id,
                                  .unit_name = p.unit_name,
                                  .source = p.source,
                                  .lines = protocol::StringList{"line"}};
}

base::Result<agent::Executor::List<protocol::ManagedNode>> ScriptedExecutor::ListNodes(const Ctx&) {
  std::lock_guard lock(mu_);
  return List<protocol::ManagedNode>(nodes_);
}

base::Result<agent::Executor::List<protocol::NATRule>> ScriptedExecutor::ListNATRules(const Ctx&) {
  std::lock_guard lock(mu_);
  // The failure flag is checked first and leaves the rules untouched, so clearing it brings the
  // same list back.
  if (failNATRules_) return base::Fail("iptables-save: exit status 1");
  return List<protocol::NATRule>(natRules_);
}

// This operation and those below it fail on purpose: a test that reaches one by mistake gets an
// error instead of an invented success.
base::Result<protocol::NATApplyResult> ScriptedExecutor::ApplyNAT(
    const Ctx&, const protocol::ApplyNATPayload&) {
  return NotScripted();
}
base::Result<protocol::NetworkAccessApplyResult> ScriptedExecutor::ApplyNetworkAccess(
    const Ctx&, const protocol::ApplyNetworkAccessPayload&) {
  return NotScripted();
}
base::Result<protocol::NodeStatusResult> ScriptedExecutor::ControlNodeService(
    const Ctx&, const protocol::NodeServiceActionPayload&) {
  return NotScripted();
}
base::Result<protocol::NodeStatusResult> ScriptedExecutor::CreateNode(
    const Ctx&, const protocol::CreateNodePayload&) {
  return NotScripted();
}
base::Result<protocol::NodeStatusResult> ScriptedExecutor::DeleteNode(
    const Ctx&, const protocol::DeleteNodePayload&) {
  return NotScripted();
}
base::Result<protocol::HostMetricsResult> ScriptedExecutor::GetHostMetrics(const Ctx&) {
  return NotScripted();
}
base::Result<protocol::NATStateResult> ScriptedExecutor::GetNATState(const Ctx&) {
  return NotScripted();
}
base::Result<protocol::NodeStatusResult> ScriptedExecutor::GetNodeStatus(
    const Ctx&, const protocol::GetNodeStatusPayload&) {
  return NotScripted();
}
base::Result<agent::Executor::List<std::string>> ScriptedExecutor::ListDefaultRouteInterfaces(
    const Ctx&) {
  return NotScripted();
}
base::Result<agent::Executor::List<protocol::NATBackup>> ScriptedExecutor::ListNATBackups(
    const Ctx&) {
  return NotScripted();
}
base::Result<agent::Executor::List<protocol::NetworkInterface>>
ScriptedExecutor::ListNetworkInterfaces(const Ctx&) {
  return NotScripted();
}
base::Result<protocol::NATApplyResult> ScriptedExecutor::RollbackNAT(
    const Ctx&, const protocol::RollbackNATPayload&) {
  return NotScripted();
}
base::Result<protocol::NodeStatusResult> ScriptedExecutor::RunNodeCheck(
    const Ctx&, const protocol::RunNodeCheckPayload&) {
  return NotScripted();
}
base::Result<protocol::NodeStatusResult> ScriptedExecutor::UpdateNode(
    const Ctx&, const protocol::UpdateNodePayload&) {
  return NotScripted();
}

Agent::Agent() : socket_(dir_.File("hostkeep.sock")) {
  // The logger's sink discards its text, which keeps server output out of the test results.
  server_ = agent::Server::New(std::make_shared<base::Logger>([](std::string_view) {}), socket_,
                               executor_);
  thread_ = std::thread([this] { (void)server_->Run(ctx_); });
  // Serving starts on the server's thread; wait until the agent answers.
  auto client = Client();
  // Up to 500 attempts with 10 ms pauses give the server about five seconds, plus the time the
  // calls take. Returning at the first healthy answer keeps the usual start short.
  for (int i = 0; i < 500; ++i) {
    if (client->Health(base::Context::Background())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "agent did not start on " << socket_;
}

Agent::~Agent() {
  // Cancelling is what tells Run to finish; joining first would wait on a server that was never
  // asked to stop. The join is also required because destroying a joinable std::thread terminates
  // the process.
  ctx_->Cancel();
  thread_.join();
}

std::shared_ptr<agentclient::Client> Agent::Client() const {
  return agentclient::Client::New(socket_);
}

// Nothing here listens on this path, so the client stands for an agent that is down.
std::shared_ptr<agentclient::Client> DeadAgentClient(const TempDir& dir) {
  return agentclient::Client::New(dir.File("no-agent.sock"));
}

// The non-zero nanosecond part, 123456789, makes any rounding to coarser units visible in
// comparisons.
base::Time TestNow() { return base::Time::FromUnixNano(1718000000123456789); }

std::shared_ptr<base::FixedClock> TestClock() {
  return std::make_shared<base::FixedClock>(TestNow());
}

protocol::ManagedNode LiveNode(std::string nodeID, std::string unit, std::string state,
                               std::string subnet) {
  protocol::ManagedNode n;
  n.node_id = std::move(nodeID);
  n.unit_name = std::move(unit);
  n.systemd_state = std::move(state);
  n.remote_subnet = std::move(subnet);
  n.route_present_actual = !n.remote_subnet.empty();
  return n;
}

}  // namespace node_test
