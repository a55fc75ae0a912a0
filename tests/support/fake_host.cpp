#include "support/fake_host.h"

#include <algorithm>
#include <thread>

namespace testsupport {

using usecase::port::Ctx;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

void FakeHost::SetNodes(std::vector<protocol::ManagedNode> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}
void FakeHost::SetNATRules(std::vector<protocol::NATRule> rules) {
  std::lock_guard lock(mu_);
  nat_rules_ = std::move(rules);
}
void FakeHost::FailNATRules(bool fail) {
  std::lock_guard lock(mu_);
  fail_nat_rules_ = fail;
}
void FakeHost::FailMetrics(bool fail) {
  std::lock_guard lock(mu_);
  fail_metrics_ = fail;
}
void FakeHost::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}
void FakeHost::FailWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}
void FakeHost::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}
void FakeHost::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}
void FakeHost::CheckAnswers(protocol::NodeStatusResult r) {
  std::lock_guard lock(mu_);
  check_ = std::move(r);
}
std::vector<HostCall> FakeHost::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::optional<protocol::GetNodeLogsPayload> FakeHost::LastLogsRequest() const {
  std::lock_guard lock(mu_);
  return last_logs_;
}

base::Status FakeHost::reachable() const {
  std::lock_guard lock(mu_);
  if (down_) return base::Fail("host unreachable");
  return base::Ok();
}

protocol::ManagedNode* FakeHost::findLocked(const std::string& node_id) {
  for (auto& n : nodes_) {
    if (n.node_id == node_id) return &n;
  }
  return nullptr;
}

protocol::NodeStatusResult FakeHost::statusLocked(const std::string& node_id) const {
  for (const auto& n : nodes_) {
    if (n.node_id == node_id) {
      return {.systemd_state = n.systemd_state,
              .ppp_interface = n.ppp_interface,
              .route_present_actual = n.route_present_actual};
    }
  }
  return {.systemd_state = "inactive"};
}

base::Result<protocol::NodeStatusResult> FakeHost::change(
    const Ctx& ctx, HostCall call, const std::function<protocol::NodeStatusResult()>& change) {
  RETURN_IF_ERROR(reachable());
  int now = ++in_flight_;
  for (int seen = max_in_flight_.load();
       now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
  }
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{in_flight_};
  std::unique_lock lock(mu_);
  calls_.push_back(std::move(call));
  while (held_ && !ctx->Done()) cv_.wait_for(lock, 5ms);
  if (ctx->Done()) return base::Fail("request abandoned");
  if (fail_) return base::Fail(*fail_);
  return change();
}

base::Result<std::vector<protocol::ManagedNode>> FakeHost::ListNodes(const Ctx&,
                                                                     const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  return nodes_;
}

base::Result<protocol::NodeLogsResult> FakeHost::GetNodeLogs(const Ctx&, const std::string&,
                                                             const std::string& node_id,
                                                             const std::string& unit_name,
                                                             const std::string& source,
                                                             std::int64_t limit) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  last_logs_ = protocol::GetNodeLogsPayload{
      .node_id = node_id, .unit_name = unit_name, .source = source, .limit = limit};
  return protocol::NodeLogsResult{.node_id = node_id,
                                  .unit_name = unit_name,
                                  .source = source,
                                  .lines = protocol::StringList{"line"}};
}

base::Result<protocol::NodeStatusResult> FakeHost::RunNodeCheck(const Ctx& ctx, const std::string&,
                                                                const std::string& node_id,
                                                                const std::string& unit_name) {
  return change(ctx, {.command = "run-node-check", .node_id = node_id, .unit_name = unit_name},
                [&] { return check_ ? *check_ : statusLocked(node_id); });
}

base::Result<protocol::NodeStatusResult> FakeHost::ControlNodeService(const Ctx& ctx,
                                                                      const std::string&,
                                                                      const std::string& node_id,
                                                                      const std::string& unit_name,
                                                                      const std::string& action) {
  HostCall call{.command = "control-node-service",
                .node_id = node_id,
                .unit_name = unit_name,
                .action = action};
  return change(ctx, std::move(call), [&] {
    const bool up = action != "stop";
    if (protocol::ManagedNode* n = findLocked(node_id)) {
      n->systemd_state = up ? "active" : "inactive";
      n->startup_policy = up ? "enabled" : "disabled";
      return statusLocked(node_id);
    }
    return protocol::NodeStatusResult{.systemd_state = up ? "active" : "inactive",
                                      .ppp_interface = up ? kInterface : ""};
  });
}

base::Result<protocol::NodeStatusResult> FakeHost::CreateNode(
    const Ctx& ctx, const std::string&, const std::string& node_id, const std::string& unit_name,
    const std::string& unit_render, const std::string& remote_subnet,
    const std::string& remote_gateway, const std::string& monitor_config_render) {
  HostCall call{.command = "create-node",
                .node_id = node_id,
                .unit_name = unit_name,
                .unit_render = unit_render,
                .monitor_config_render = monitor_config_render,
                .route = {.remote_subnet = remote_subnet, .remote_gateway = remote_gateway}};
  return change(ctx, std::move(call), [&] {
    std::erase_if(nodes_, [&](const auto& n) { return n.node_id == node_id; });
    nodes_.push_back({.node_id = node_id,
                      .unit_name = unit_name,
                      .systemd_state = "active",
                      .startup_policy = "enabled",
                      .remote_subnet = remote_subnet,
                      .remote_gateway = remote_gateway,
                      .ppp_interface = kInterface,
                      .route_present_actual = !remote_subnet.empty()});
    return statusLocked(node_id);
  });
}

base::Result<protocol::NodeStatusResult> FakeHost::UpdateNode(
    const Ctx& ctx, const std::string&, const protocol::UpdateNodePayload& p) {
  HostCall call{.command = "update-node",
                .node_id = p.node_id,
                .unit_name = p.unit_name,
                .previous_node_id = p.previous_node_id,
                .previous_unit_name = p.previous_unit_name,
                .unit_render = p.unit_render,
                .monitor_config_render = p.monitor_config_render,
                .route = p.route};
  return change(ctx, std::move(call), [&] {
    std::erase_if(nodes_, [&](const auto& n) {
      return n.node_id == p.node_id ||
             (!p.previous_node_id.empty() && n.node_id == p.previous_node_id);
    });
    nodes_.push_back({.node_id = p.node_id,
                      .unit_name = p.unit_name,
                      .systemd_state = "active",
                      .startup_policy = "enabled",
                      .remote_subnet = p.route.remote_subnet,
                      .remote_gateway = p.route.remote_gateway,
                      .ppp_interface = kInterface,
                      .route_present_actual = !p.route.remote_subnet.empty()});
    return statusLocked(p.node_id);
  });
}

base::Result<protocol::NodeStatusResult> FakeHost::DeleteNode(const Ctx& ctx, const std::string&,
                                                              const std::string& node_id,
                                                              const std::string& unit_name) {
  return change(ctx, {.command = "delete-node", .node_id = node_id, .unit_name = unit_name}, [&] {
    std::erase_if(nodes_, [&](const auto& n) { return n.node_id == node_id; });
    return protocol::NodeStatusResult{.systemd_state = "inactive"};
  });
}

base::Result<std::vector<protocol::NATRule>> FakeHost::ListNATRules(const Ctx&,
                                                                    const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  if (fail_nat_rules_) return base::Fail("iptables-save: exit status 1");
  return nat_rules_;
}

namespace {
base::Unexpected notScripted() { return base::Fail("not scripted in this test"); }
}  // namespace

base::Result<std::vector<protocol::NATBackup>> FakeHost::ListNATBackups(const Ctx&,
                                                                        const std::string&) {
  return notScripted();
}
base::Result<protocol::NATStateResult> FakeHost::GetNATState(const Ctx&, const std::string&) {
  return notScripted();
}
base::Result<protocol::NATApplyResult> FakeHost::ApplyNAT(const Ctx&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&) {
  return notScripted();
}
base::Result<protocol::NATApplyResult> FakeHost::RollbackNAT(const Ctx&, const std::string&,
                                                             const std::string&) {
  return notScripted();
}

void FakeHost::SetInterfaces(std::vector<protocol::NetworkInterface> interfaces) {
  std::lock_guard lock(mu_);
  access_.interfaces = std::move(interfaces);
}
void FakeHost::SetDefaultRoutes(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  access_.default_routes = std::move(names);
}
void FakeHost::FailAccessWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  access_.fail = std::move(message);
}
std::vector<std::pair<std::string, protocol::ApplyNetworkAccessPayload>> FakeHost::AccessApplies()
    const {
  std::lock_guard lock(mu_);
  return access_.applies;
}
void FakeHost::OnAccessApply(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  access_.hook = std::move(hook);
}
int FakeHost::InterfaceListings() const {
  std::lock_guard lock(mu_);
  return access_.listings;
}

base::Result<std::vector<protocol::NetworkInterface>> FakeHost::ListNetworkInterfaces(
    const Ctx&, const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  access_.listings++;
  return access_.interfaces;
}
base::Result<std::vector<std::string>> FakeHost::ListDefaultRouteInterfaces(const Ctx&,
                                                                            const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  return access_.default_routes;
}
base::Result<protocol::NetworkAccessApplyResult> FakeHost::ApplyNetworkAccess(
    const Ctx&, const std::string& request_id, const protocol::ApplyNetworkAccessPayload& p) {
  RETURN_IF_ERROR(reachable());
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = access_.hook;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  access_.applies.emplace_back(request_id, p);
  if (access_.fail) return base::Fail(*access_.fail);
  std::int64_t subnets = p.allowed_subnets ? std::ssize(*p.allowed_subnets) : 0;
  return protocol::NetworkAccessApplyResult{.apply_result = "succeeded",
                                            .interface_name = p.interface_name,
                                            .access_mode = p.access_mode,
                                            .subnets_applied = subnets};
}

base::Result<usecase::port::AgentHealth> FakeHost::Health(const Ctx&) {
  RETURN_IF_ERROR(reachable());
  return usecase::port::AgentHealth{.status = "ok", .service = "hostkeep"};
}

base::Result<protocol::HostMetricsResult> FakeHost::GetHostMetrics(const Ctx&, const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  if (fail_metrics_) return base::Fail("metrics unavailable");
  return protocol::HostMetricsResult{.cpu_usage_pct = 12.5,
                                     .memory_used_bytes = 1 << 20,
                                     .memory_total_bytes = 4 << 20,
                                     .disk_used_bytes = 3 << 20,
                                     .disk_total_bytes = 8 << 20};
}

std::shared_ptr<FakeHost> DownHost() {
  auto host = std::make_shared<FakeHost>();
  host->SetDown(true);
  return host;
}

protocol::ManagedNode LiveNode(std::string node_id, std::string unit, std::string state,
                               std::string subnet) {
  protocol::ManagedNode n;
  n.node_id = std::move(node_id);
  n.unit_name = std::move(unit);
  n.systemd_state = std::move(state);
  n.remote_subnet = std::move(subnet);
  n.route_present_actual = !n.remote_subnet.empty();
  return n;
}

}  // namespace testsupport
