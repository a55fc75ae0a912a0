#include "agent/memory/memory_executor.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "agent/protocol/nat_render.h"
#include "base/strings.h"

namespace agent {

using namespace protocol;

namespace {

constexpr std::string_view kSimInterface = "ppp-sim";
// Used when an access point is applied with a blank subnet.
constexpr std::string_view kDefaultAPSubnet = "10.77.0.1/24";

// A node as create-node makes it.
ManagedNode createdTemplate() {
  return ManagedNode{.username = "admin",
                     .sstp_port = 443,
                     .systemd_state = "active",
                     .startup_policy = "enabled",
                     .ppp_interface = std::string(kSimInterface)};
}

// A node as start or restart makes it when it was not stored.
ManagedNode startedTemplate() {
  // It starts as inactive, but ControlNodeService sets the state to active before storing the
  // node. No remote subnet is set, so such a node reports no route until an update gives it one.
  return ManagedNode{.username = "admin",
                     .sstp_port = 443,
                     .systemd_state = "inactive",
                     .startup_policy = "enabled"};
}

// The access points an access change replaced, as "<interface>=<subnet>" lines.
std::string apSubnetsText(const std::map<std::string, std::string>& subnets) {
  std::string text;
  for (const auto& [iface, subnet] : subnets) text += iface + "=" + subnet + "\n";
  return text;
}

std::map<std::string, std::string> apSubnetsOf(std::string_view text) {
  std::map<std::string, std::string> subnets;
  for (const std::string& line : base::Split(text, "\n")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) subnets[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return subnets;
}

}  // namespace

MemoryExecutor::MemoryExecutor(std::shared_ptr<const base::Clock> clock,
                               std::chrono::milliseconds confirm_second)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {
  window_ = std::make_unique<ConfirmWindow>(
      ConfirmWindow::Options{.second = confirm_second, .clock = clock_},
      [this](const base::ContextPtr&, const ArmedChange& change) { return revert(change); });
}

MemoryExecutor::~MemoryExecutor() { window_.reset(); }

base::Status MemoryExecutor::revert(const ArmedChange& change) {
  std::lock_guard lock(mu_);
  if (change.kind == kChangeNAT) {
    nat_render_ = base::TrimSpaceCopy(change.restore_text);
    rebuildNATRulesLocked();
  } else {
    ap_subnets_ = apSubnetsOf(change.restore_text);
  }
  return base::Ok();
}

base::Result<ChangeOutcome> MemoryExecutor::ConfirmApply(const Ctx& ctx,
                                                         const ConfirmApplyPayload& p) {
  return window_->ConfirmApply(ctx, p);
}

base::Result<PendingChangeResult> MemoryExecutor::GetPendingChange(const Ctx& ctx) {
  return window_->GetPendingChange(ctx);
}

base::Result<Executor::List<ListeningSocket>> MemoryExecutor::ListListeningPorts(const Ctx&) {
  return List<ListeningSocket>(std::vector<ListeningSocket>{
      {.protocol = "tcp", .address = "0.0.0.0", .port = 22},
      {.protocol = "tcp6", .address = "::", .port = 22},
      {.protocol = "tcp", .address = "127.0.0.53", .port = 53},
  });
}

// The caller must hold mu_. An unknown node is not an error: it reports as inactive, with the
// other fields left at their defaults.
NodeStatusResult MemoryExecutor::statusLocked(const std::string& node_id) const {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return NodeStatusResult{.systemd_state = "inactive"};
  // The interface name is the fixed one even for a stopped node; only the state and the route flag
  // come from the stored entry.
  return NodeStatusResult{.systemd_state = it->second.systemd_state,
                          .ppp_interface = std::string(kSimInterface),
                          .route_present_actual = it->second.route_present_actual,
                          .journal_excerpt = {"simulated status fetched from memory executor"}};
}

base::Result<NodeStatusResult> MemoryExecutor::GetNodeStatus(const Ctx&,
                                                             const GetNodeStatusPayload& p) {
  std::lock_guard lock(mu_);
  return statusLocked(p.node_id);
}

base::Result<NodeStatusResult> MemoryExecutor::RunNodeCheck(const Ctx&,
                                                            const RunNodeCheckPayload& p) {
  // A check does no extra work here and gives the same answer as GetNodeStatus.
  std::lock_guard lock(mu_);
  return statusLocked(p.node_id);
}

base::Result<NodeLogsResult> MemoryExecutor::GetNodeLogs(const Ctx&, const GetNodeLogsPayload& p) {
  std::lock_guard lock(mu_);
  // The source is only echoed, with "journal" standing in for an empty one; it does not change
  // which lines are made. The payload's limit is not applied either, as there are at most three
  // lines.
  NodeLogsResult r{.node_id = p.node_id,
                   .unit_name = p.unit_name,
                   .source = p.source.empty() ? "journal" : p.source};
  auto it = nodes_.find(p.node_id);
  if (it == nodes_.end()) {
    r.lines = StringList{"node is not present in memory executor"};
  } else {
    const ManagedNode& n = it->second;
    r.lines = StringList{
        "simulated log line: unit=" + n.unit_name,
        "simulated log line: systemd_state=" + n.systemd_state,
        std::string("simulated log line: route_present_actual=") +
            (n.route_present_actual ? "true" : "false"),
    };
  }
  return r;
}

base::Result<NodeStatusResult> MemoryExecutor::ControlNodeService(
    const Ctx&, const NodeServiceActionPayload& p) {
  std::lock_guard lock(mu_);
  std::string action(base::TrimSpace(p.action));
  ManagedNode node;
  auto it = nodes_.find(p.node_id);
  if (it != nodes_.end()) {
    node = it->second;
  } else if (action == "start" || action == "restart") {
    node = startedTemplate();
    node.node_id = p.node_id;
    node.unit_name = p.unit_name;
  } else {
    return NodeStatusResult{.systemd_state = "inactive"};
  }
  if (action == "stop") {
    node.systemd_state = "inactive";
    node.route_present_actual = false;
  } else if (action == "start" || action == "restart") {
    node.systemd_state = "active";
    node.route_present_actual = !node.remote_subnet.empty();
    if (auto b = broken_.find(p.node_id); b != broken_.end()) {
      if (b->second.survives_restart) {
        applyFault(node, b->second.fault);
      } else {
        broken_.erase(b);
      }
    }
  } else {
    return base::Fail("unsupported node service action: " + p.action);
  }
  nodes_[p.node_id] = node;
  return NodeStatusResult{
      .systemd_state = node.systemd_state,
      .ppp_interface = std::string(kSimInterface),
      .route_present_actual = node.route_present_actual,
      .journal_excerpt = {"simulated node service action executed: " + p.action}};
}

base::Result<NodeStatusResult> MemoryExecutor::CreateNode(const Ctx&, const CreateNodePayload& p) {
  std::lock_guard lock(mu_);
  ManagedNode node = createdTemplate();
  node.node_id = p.node_id;
  node.unit_name = p.unit_name;
  node.remote_subnet = p.route.remote_subnet;
  node.remote_gateway = p.route.remote_gateway;
  node.route_present_actual = !p.route.remote_subnet.empty();
  // An existing node with the same id is replaced as a whole, without an error.
  nodes_[p.node_id] = node;
  return NodeStatusResult{.systemd_state = "active",
                          .ppp_interface = std::string(kSimInterface),
                          .route_present_actual = node.route_present_actual,
                          .journal_excerpt = {"create-node simulated successfully"}};
}

// Works as an insert or update: an unknown id creates the node. The node always ends up active,
// even if it was stopped before.
base::Result<NodeStatusResult> MemoryExecutor::UpdateNode(const Ctx&, const UpdateNodePayload& p) {
  std::lock_guard lock(mu_);
  std::string_view previous = base::TrimSpace(p.previous_node_id);
  // A differing previous id means a rename, so the old entry goes first; otherwise both would be
  // listed. When the ids match, nothing is erased and the stored entry is reused below.
  if (!previous.empty() && previous != p.node_id) nodes_.erase(std::string(previous));
  ManagedNode node;
  // The starting values come from the entry under the new id, not from the one just erased.
  // Renaming "a" to an unused "b" therefore starts from a default node.
  if (auto it = nodes_.find(p.node_id); it != nodes_.end()) node = it->second;
  node.node_id = p.node_id;
  node.unit_name = p.unit_name;
  node.systemd_state = "active";
  node.username = "admin";
  // A port that is already set is kept, the one setting here that survives an update; the other
  // fields assigned around it are overwritten.
  if (node.sstp_port == 0) node.sstp_port = 443;
  node.startup_policy = "enabled";
  node.remote_subnet = p.route.remote_subnet;
  node.remote_gateway = p.route.remote_gateway;
  node.ppp_interface = std::string(kSimInterface);
  node.route_present_actual = !p.route.remote_subnet.empty();
  nodes_[p.node_id] = node;
  return NodeStatusResult{.systemd_state = "active",
                          .ppp_interface = std::string(kSimInterface),
                          .route_present_actual = node.route_present_actual,
                          .journal_excerpt = {"update-node simulated successfully"}};
}

base::Result<NodeStatusResult> MemoryExecutor::DeleteNode(const Ctx&, const DeleteNodePayload& p) {
  std::lock_guard lock(mu_);
  // Erasing an id that is not stored does nothing, so a repeated delete succeeds as well.
  nodes_.erase(p.node_id);
  return NodeStatusResult{.systemd_state = "inactive",
                          .journal_excerpt = {"delete-node simulated successfully"}};
}

void MemoryExecutor::applyFault(ManagedNode& node, Fault fault) {
  if (fault == Fault::kUnit) node.systemd_state = "failed";
  node.route_present_actual = false;
}

void MemoryExecutor::Break(const std::string& node_id, Fault fault, bool survives_restart) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  applyFault(it->second, fault);
  broken_[node_id] = Breakage{.fault = fault, .survives_restart = survives_restart};
}

void MemoryExecutor::Mend(const std::string& node_id) {
  std::lock_guard lock(mu_);
  broken_.erase(node_id);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  it->second.systemd_state = "active";
  it->second.route_present_actual = !it->second.remote_subnet.empty();
}

base::Result<Executor::List<ManagedNode>> MemoryExecutor::ListNodes(const Ctx&,
                                                                    const ListNodesPayload& p) {
  ++list_nodes_calls_;
  std::lock_guard lock(mu_);
  std::vector<ManagedNode> out;
  if (p.node_ids.empty()) {
    out.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) out.push_back(node);
    return List<ManagedNode>(std::move(out));
  }
  // In node id order, as the whole list is.
  std::set<std::string_view> wanted(p.node_ids.begin(), p.node_ids.end());
  out.reserve(wanted.size());
  for (std::string_view id : wanted) {
    if (auto it = nodes_.find(std::string(id)); it != nodes_.end()) out.push_back(it->second);
  }
  return List<ManagedNode>(std::move(out));
}

// Keeps nat_rules_ in step with nat_render_, so it has to run after every change of the text, with
// mu_ held. Clearing first drops rules the new text no longer has.
void MemoryExecutor::rebuildNATRulesLocked() {
  nat_rules_.clear();
  // If an id occurs twice, the later rule wins. The move assignment runs only after the index has
  // been evaluated, so r.id is still intact when it is used as the key.
  for (NATRule& r : parseNATRulesRender(nat_render_)) nat_rules_[r.id] = std::move(r);
}

base::Result<NATApplyResult> MemoryExecutor::ApplyNAT(const Ctx&, const ApplyNATPayload& p) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(window_->RefuseWhileWaiting());
  const bool confirm = p.confirm_within_sec != 0;
  if (confirm) RETURN_IF_ERROR(ConfirmWindow::CheckWindow(p.confirm_within_sec));
  const std::string before = nat_render_;
  if (!base::TrimSpace(nat_render_).empty()) {
    ++backup_seq_;
    std::string path = "memory://nat-backup-" + std::to_string(backup_seq_);
    nat_backups_[path] = nat_render_;
    base::Time now = clock_->Now();
    nat_backup_meta_[path] = NATBackup{
        .path = path, .name = path, .created_at = base::Time::FromUnix(now.UnixSeconds()).Format()};
    latest_backup_path_ = path;
  }
  const std::string change_id = ConfirmWindow::ChangeID(p.snapshot_before_id, clock_->Now());
  std::string revert_at;
  if (confirm) {
    ASSIGN_OR_RETURN(revert_at, window_->Prepare(ArmedChange{.change_id = change_id,
                                                             .kind = std::string(kChangeNAT),
                                                             .backup_path = latest_backup_path_,
                                                             .restore_text = before},
                                                 p.confirm_within_sec));
  }
  nat_render_ = base::TrimSpaceCopy(p.nat_rules_render);
  rebuildNATRulesLocked();
  if (confirm) window_->Start(change_id);
  return NATApplyResult{.apply_result = "succeeded",
                        .backup_path = latest_backup_path_,
                        .rules_applied = countNATRuleLines(nat_render_),
                        .revert_at = std::move(revert_at)};
}

base::Result<NATApplyResult> MemoryExecutor::RollbackNAT(const Ctx&, const RollbackNATPayload& p) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(window_->RefuseWhileWaiting());
  std::string path = p.backup_path.empty() ? latest_backup_path_ : p.backup_path;
  if (path.empty()) return base::Fail("no nat backup available");
  auto it = nat_backups_.find(path);
  if (it == nat_backups_.end()) return base::Fail("nat backup not found");
  nat_render_ = base::TrimSpaceCopy(it->second);
  rebuildNATRulesLocked();
  return NATApplyResult{.apply_result = "rolled_back",
                        .backup_path = path,
                        .rules_applied = countNATRuleLines(nat_render_)};
}

base::Result<Executor::List<NATRule>> MemoryExecutor::ListNATRules(const Ctx&) {
  std::lock_guard lock(mu_);
  std::vector<NATRule> out;
  for (const auto& [id, r] : nat_rules_) out.push_back(r);
  // Sorted by external port instead of the map's order by id. std::sort is not stable, so rules
  // sharing a port may come in either order.
  std::sort(out.begin(), out.end(),
            [](const NATRule& a, const NATRule& b) { return a.external_port < b.external_port; });
  return List<NATRule>(std::move(out));
}

base::Result<Executor::List<NATBackup>> MemoryExecutor::ListNATBackups(const Ctx&) {
  std::lock_guard lock(mu_);
  std::vector<NATBackup> out;
  for (auto it = nat_backup_meta_.rbegin(); it != nat_backup_meta_.rend(); ++it) {
    out.push_back(it->second);  // the map is ordered by path; reversed gives descending
  }
  return List<NATBackup>(std::move(out));
}

base::Result<NATStateResult> MemoryExecutor::GetNATState(const Ctx&) {
  std::lock_guard lock(mu_);
  // An apply takes effect at once, so the live and the last applied text are the same string and
  // never show drift.
  return NATStateResult{.live_render = nat_render_,
                        .last_applied_render = nat_render_,
                        .latest_backup_path = latest_backup_path_};
}

base::Result<Executor::List<NetworkInterface>> MemoryExecutor::ListNetworkInterfaces(const Ctx&) {
  // The list is built anew on each call, so an overridden address lasts only as long as its entry
  // in ap_subnets_. Building it needs no lock because it reads no shared state.
  std::vector<NetworkInterface> list{
      {.name = "eth0",
       .display_name = "eth0",
       .physical = true,
       .default_route = true,
       .oper_state = "up",
       .carrier = true,
       .mtu = 1500,
       .mac_address = "00:00:00:00:00:00",
       .ipv4_cidrs = {"10.0.0.38/24"}},
      {.name = "wlan0",
       .display_name = "wlan0",
       .physical = true,
       .wireless = true,
       .ap_capable = true,
       .oper_state = "down",
       .carrier = false,
       .mtu = 1500,
       .mac_address = "02:00:00:00:00:00"},
  };
  std::lock_guard lock(mu_);
  for (NetworkInterface& iface : list) {
    // The bring-up flushes the interface's addresses and gives it the access point's subnet.
    auto ap = ap_subnets_.find(iface.name);
    if (ap != ap_subnets_.end()) iface.ipv4_cidrs = {ap->second};
  }
  return List<NetworkInterface>(std::move(list));
}

base::Result<Executor::List<std::string>> MemoryExecutor::ListDefaultRouteInterfaces(const Ctx&) {
  if (uplink_down_) return List<std::string>(std::vector<std::string>{});
  return List<std::string>(std::vector<std::string>{"eth0"});
}

base::Result<HostMetricsResult> MemoryExecutor::GetHostMetrics(const Ctx&) {
  // Constant figures that agree with each other: for eth0, 1.2 received plus 0.7 sent gives the
  // total of 1.9, and the larger direction, 1.2 of 1000, is about 0.1 percent.
  return HostMetricsResult{
      .cpu_usage_pct = 3.8,
      .memory_used_bytes = 330301440,
      .memory_total_bytes = 4100980736,
      .disk_used_bytes = 6920601600,
      .disk_total_bytes = 10171187200,
      .interfaces = {{.name = "eth0",
                      .rx_mbps = 1.2,
                      .tx_mbps = 0.7,
                      .total_mbps = 1.9,
                      .speed_mbps = 1000,
                      .utilization_pct = 0.1},
                     {.name = "wlan0",
                      .rx_mbps = 0.4,
                      .tx_mbps = 0.2,
                      .total_mbps = 0.6,
                      .speed_mbps = 150,
                      .utilization_pct = 0.3}},
  };
}

base::Result<NetworkAccessApplyResult> MemoryExecutor::ApplyNetworkAccess(
    const Ctx&, const ApplyNetworkAccessPayload& p) {
  std::int64_t subnets =
      p.allowed_subnets ? static_cast<std::int64_t>(p.allowed_subnets->size()) : 0;
  std::int64_t rules = 0;
  const std::string iface = base::TrimSpaceCopy(p.interface_name);
  if (p.enabled && !iface.empty()) {
    rules = base::EqualFoldAscii(p.mode, "nat") ? 3 * subnets + 4 : 2 * subnets + 3;
  }
  const bool confirm = p.confirm_within_sec != 0;
  std::string revert_at;
  {
    // Like the host: an access point apply (re)starts the access point on its interface; any
    // other apply stops every access point.
    std::lock_guard lock(mu_);
    RETURN_IF_ERROR(window_->RefuseWhileWaiting());
    if (confirm) {
      RETURN_IF_ERROR(ConfirmWindow::CheckWindow(p.confirm_within_sec));
      const std::string change_id = ConfirmWindow::ChangeID(p.snapshot_before_id, clock_->Now());
      ASSIGN_OR_RETURN(revert_at,
                       window_->Prepare(ArmedChange{.change_id = change_id,
                                                    .kind = std::string(kChangeNetworkAccess),
                                                    .restore_text = apSubnetsText(ap_subnets_)},
                                        p.confirm_within_sec));
      window_->Start(change_id);
    }
    if (rules > 0 && base::EqualFoldAscii(base::TrimSpace(p.access_mode), "wifi_ap")) {
      std::string subnet = base::TrimSpaceCopy(p.wifi_subnet);
      ap_subnets_[iface] = subnet.empty() ? std::string(kDefaultAPSubnet) : subnet;
    } else {
      ap_subnets_.clear();
    }
  }
  return NetworkAccessApplyResult{.apply_result = "succeeded",
                                  .interface_name = p.interface_name,
                                  .access_mode = p.access_mode,
                                  .rules_applied = rules,
                                  .subnets_applied = subnets,
                                  .revert_at = std::move(revert_at)};
}

}  // namespace agent
