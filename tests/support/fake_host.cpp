#include "support/fake_host.h"

#include <algorithm>
#include <thread>

#include "support/fake_nat_host.h"

namespace testsupport {

using usecase::port::Ctx;

// Polls about every 5 ms on the calling thread, so pred may run many times and should be cheap. It
// is asked once more after the deadline: a condition that came true during the last sleep still
// counts, and a zero timeout still asks once.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

void FakeHost::SetNodes(std::vector<domain::LiveNode> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}
void FakeHost::SetNATRules(std::vector<domain::LiveNATRule> rules) {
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
// Read once, at the start of a call. A call that has already passed that check, for example one
// parked by Hold, is not failed by it.
void FakeHost::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}
// Affects only the calls that go through change(), and they are still recorded. nullopt clears the
// failure.
void FakeHost::FailWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}
// Calls are recorded before they wait, so a test can hold the host, wait until Calls() shows the
// request, act while it is pending, and then release it.
void FakeHost::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}
void FakeHost::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Notifying after the lock is dropped lets the woken calls take mu_ at once.
  cv_.notify_all();
}
// The answer stays in force for later checks, whatever nodes_ says. This setter can replace it but
// not clear it.
void FakeHost::CheckAnswers(domain::NodeUnitStatus r) {
  std::lock_guard lock(mu_);
  check_ = std::move(r);
}
std::vector<HostCall> FakeHost::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::optional<LogsRequest> FakeHost::LastLogsRequest() const {
  std::lock_guard lock(mu_);
  return last_logs_;
}

// Takes mu_ itself, so callers use it before their own lock; calling it with mu_ held would lock
// it twice on one thread.
base::Status FakeHost::reachable() const {
  std::lock_guard lock(mu_);
  if (down_) return base::Fail("host unreachable");
  return base::Ok();
}

// The caller must hold mu_. The pointer leads into nodes_, so it is good only until the lock is
// released or the vector changes.
domain::LiveNode* FakeHost::findLocked(const std::string& node_id) {
  for (auto& n : nodes_) {
    if (n.NodeID == node_id) return &n;
  }
  return nullptr;
}

// The caller must hold mu_. An unknown node is reported as inactive and not as an error.
domain::NodeUnitStatus FakeHost::statusLocked(const std::string& node_id) const {
  for (const auto& n : nodes_) {
    if (n.NodeID == node_id) {
      return {.SystemdState = n.SystemdState,
              .PPPInterface = n.PPPInterface,
              .RoutePresentActual = n.RoutePresentActual};
    }
  }
  return {.SystemdState = "inactive"};
}

base::Result<domain::NodeUnitStatus> FakeHost::change(
    const Ctx& ctx, HostCall call, const std::function<domain::NodeUnitStatus()>& change) {
  // Comes first, so a call to a host that is down is neither recorded nor counted as in flight.
  RETURN_IF_ERROR(reachable());
  int now = ++in_flight_;
  // Raises the recorded maximum without a lock. With now = 2 and seen = 1 it tries to store 2; if
  // another call stored 3 meanwhile, the exchange fails, seen becomes 3 and the loop ends without
  // lowering it.
  for (int seen = max_in_flight_.load();
       now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
  }
  // The destructor takes the call out of the count on each return below, failures included.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{in_flight_};
  // Waiting on cv_ gives up mu_, so several held calls can be parked here together and the setters
  // keep working.
  std::unique_lock lock(mu_);
  calls_.push_back(std::move(call));
  while (held_ && !ctx->Done()) cv_.wait_for(lock, 5ms);
  // Cancelling the context does not notify cv_, which is why the wait above wakes every 5 ms to
  // look. This check comes before fail_, so an abandoned call changes nothing and reports that
  // reason even when a failure is scripted.
  if (ctx->Done()) return base::Fail("request abandoned");
  if (fail_) return base::Fail(*fail_);
  // Runs with mu_ held: the callback may edit nodes_ and use the Locked helpers, but must not call
  // the setters or reachable().
  return change();
}

base::Result<std::vector<domain::LiveNode>> FakeHost::ListNodes(const Ctx&,
                                                                     const std::string&) {
  {
    std::lock_guard lock(mu_);
    ++node_listings_;
  }
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  return nodes_;
}

int FakeHost::NodeListings() const {
  std::lock_guard lock(mu_);
  return node_listings_;
}

base::Result<domain::NodeLogs> FakeHost::GetNodeLogs(const Ctx&, const std::string&,
                                                             const std::string& node_id,
                                                             const std::string& unit_name,
                                                             const std::string& source,
                                                             std::int64_t limit) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  // Only the latest request is kept, and only if the host was reachable. The reply echoes its
  // fields with one fixed line, ignoring the limit.
  last_logs_ = LogsRequest{
      .NodeID = node_id, .UnitName = unit_name, .Source = source, .Limit = limit};
  return domain::NodeLogs{.NodeID = node_id,
                          .UnitName = unit_name,
                          .Source = source,
                          .Lines = std::vector<std::string>{"line"}};
}

base::Result<domain::NodeUnitStatus> FakeHost::RunNodeCheck(const Ctx& ctx, const std::string&,
                                                                const std::string& node_id,
                                                                const std::string& unit_name) {
  // A check edits no node, but it goes through change() so that it is recorded and can be held or
  // failed like a real change.
  return change(ctx, {.Command = "run-node-check", .NodeID = node_id, .UnitName = unit_name},
                [&] { return check_ ? *check_ : statusLocked(node_id); });
}

base::Result<domain::NodeUnitStatus> FakeHost::ControlNodeService(const Ctx& ctx,
                                                                      const std::string&,
                                                                      const std::string& node_id,
                                                                      const std::string& unit_name,
                                                                      const std::string& action) {
  HostCall call{.Command = "control-node-service",
                .NodeID = node_id,
                .UnitName = unit_name,
                .Action = action};
  return change(ctx, std::move(call), [&] {
    // Any action other than "stop" counts as bringing the unit up, even an unknown word.
    const bool up = action != "stop";
    // A known node is edited in place and keeps its interface and route flag, even when stopped.
    // An unknown one gets a plausible status below but is not added to nodes_.
    if (domain::LiveNode* n = findLocked(node_id)) {
      n->SystemdState = up ? "active" : "inactive";
      n->StartupPolicy = up ? "enabled" : "disabled";
      return statusLocked(node_id);
    }
    return domain::NodeUnitStatus{.SystemdState = up ? "active" : "inactive",
                                  .PPPInterface = up ? kInterface : ""};
  });
}

namespace {

// Copies the previous identity and the rendered texts as well, so tests can compare exactly what
// was sent.
HostCall nodeChangeCall(std::string command, const domain::NodeUnitChange& c) {
  return {.Command = std::move(command),
          .NodeID = c.NodeID,
          .UnitName = c.UnitName,
          .PreviousNodeID = c.PreviousNodeID,
          .PreviousUnitName = c.PreviousUnitName,
          .UnitRender = c.UnitRender,
          .MonitorConfigRender = c.MonitorConfigRender,
          .RemoteSubnet = c.RemoteSubnet,
          .RemoteGateway = c.RemoteGateway};
}

// The unit a node change leaves running.
domain::LiveNode runningUnit(const domain::NodeUnitChange& c) {
  // The route counts as present exactly when the change names a remote subnet; with an empty one
  // the flag is false.
  return {.NodeID = c.NodeID,
          .UnitName = c.UnitName,
          .SystemdState = "active",
          .StartupPolicy = "enabled",
          .RemoteSubnet = c.RemoteSubnet,
          .RemoteGateway = c.RemoteGateway,
          .PPPInterface = FakeHost::kInterface,
          .RoutePresentActual = !c.RemoteSubnet.empty()};
}

}  // namespace

base::Result<domain::NodeUnitStatus> FakeHost::CreateNode(const Ctx& ctx, const std::string&,
                                                          const domain::NodeUnitChange& c) {
  return change(ctx, nodeChangeCall("create-node", c), [&] {
    // Removing first means that a repeated create replaces the node instead of listing its ID
    // twice.
    std::erase_if(nodes_, [&](const auto& n) { return n.NodeID == c.NodeID; });
    nodes_.push_back(runningUnit(c));
    return statusLocked(c.NodeID);
  });
}

base::Result<domain::NodeUnitStatus> FakeHost::UpdateNode(const Ctx& ctx, const std::string&,
                                                          const domain::NodeUnitChange& c) {
  return change(ctx, nodeChangeCall("update-node", c), [&] {
    // On a rename from "a" to "b" both entries go and only "b" is added back. The empty check
    // keeps an update without a previous ID from erasing nodes whose own ID is empty.
    std::erase_if(nodes_, [&](const auto& n) {
      return n.NodeID == c.NodeID || (!c.PreviousNodeID.empty() && n.NodeID == c.PreviousNodeID);
    });
    nodes_.push_back(runningUnit(c));
    return statusLocked(c.NodeID);
  });
}

base::Result<domain::NodeUnitStatus> FakeHost::DeleteNode(const Ctx& ctx, const std::string&,
                                                              const std::string& node_id,
                                                              const std::string& unit_name) {
  return change(ctx, {.Command = "delete-node", .NodeID = node_id, .UnitName = unit_name}, [&] {
    // Deleting an unknown node removes nothing and gives the same successful answer.
    std::erase_if(nodes_, [&](const auto& n) { return n.NodeID == node_id; });
    return domain::NodeUnitStatus{.SystemdState = "inactive"};
  });
}

base::Result<std::vector<domain::LiveNATRule>> FakeHost::ListNATRules(const Ctx&,
                                                                    const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  if (fail_nat_rules_) return base::Fail("iptables-save: exit status 1");
  return nat_rules_;
}

namespace {
// Returns the bare error, which converts to whatever Result type the caller has, so one helper
// serves all four calls below. They fail this way whether or not the host is down.
base::Unexpected notScripted() { return base::Fail("not scripted in this test"); }
}  // namespace

base::Result<std::vector<domain::NATBackup>> FakeHost::ListNATBackups(const Ctx&,
                                                                        const std::string&) {
  return notScripted();
}
base::Result<domain::NATTableState> FakeHost::GetNATState(const Ctx&, const std::string&) {
  return notScripted();
}
base::Result<domain::NATApplyOutcome> FakeHost::ApplyNAT(const Ctx&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&, std::int64_t) {
  return notScripted();
}
base::Result<domain::NATApplyOutcome> FakeHost::RollbackNAT(const Ctx&, const std::string&,
                                                             const std::string&) {
  return notScripted();
}

void FakeHost::SetInterfaces(std::vector<domain::NetworkInterface> interfaces) {
  std::lock_guard lock(mu_);
  access_.interfaces = std::move(interfaces);
}
void FakeHost::SetDefaultRoutes(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  access_.default_routes = std::move(names);
}
// Separate from FailWith: this one reaches only ApplyNetworkAccess, not the node changes or the
// interface lists.
void FakeHost::FailAccessWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  access_.fail = std::move(message);
}
std::vector<std::pair<std::string, domain::AccessApplyRequest>> FakeHost::AccessApplies()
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

base::Result<std::vector<domain::NetworkInterface>> FakeHost::ListNetworkInterfaces(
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
base::Result<domain::AccessApplyOutcome> FakeHost::ApplyNetworkAccess(
    const Ctx&, const std::string& request_id, const domain::AccessApplyRequest& p) {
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
  std::int64_t subnets = p.AllowedSubnets ? std::ssize(*p.AllowedSubnets) : 0;
  domain::AccessApplyOutcome out{.ApplyResult = "succeeded",
                                 .InterfaceName = p.InterfaceName,
                                 .AccessMode = p.AccessMode,
                                 .SubnetsApplied = subnets};
  if (p.ConfirmWithinSec > 0) out.RevertAt = FakeRevertAt(p.ConfirmWithinSec);
  return out;
}

void FakeHost::SetPendingChange(usecase::port::HostPendingChange pending) {
  std::lock_guard lock(mu_);
  changes_.pending = std::move(pending);
}
void FakeHost::SetConfirmOutcome(std::string outcome) {
  std::lock_guard lock(mu_);
  changes_.confirm_outcome = std::move(outcome);
}
std::vector<std::string> FakeHost::Confirms() const {
  std::lock_guard lock(mu_);
  return changes_.confirms;
}
void FakeHost::SetListeners(std::vector<usecase::port::ListeningSocket> listeners, bool fail) {
  std::lock_guard lock(mu_);
  changes_.listeners = std::move(listeners);
  changes_.fail_listeners = fail;
}

base::Result<usecase::port::HostChangeOutcome> FakeHost::ConfirmApply(
    const Ctx&, const std::string&, const std::string& change_id) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  changes_.confirms.push_back(change_id);
  return usecase::port::HostChangeOutcome{.ChangeID = change_id,
                                          .Outcome = changes_.confirm_outcome};
}

base::Result<usecase::port::HostPendingChange> FakeHost::GetPendingChange(const Ctx&,
                                                                        const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  return changes_.pending;
}

base::Result<std::vector<usecase::port::ListeningSocket>> FakeHost::ListListeningPorts(
    const Ctx&, const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  if (changes_.fail_listeners) return base::Fail("listeners unavailable");
  return changes_.listeners;
}

base::Result<usecase::port::AgentHealth> FakeHost::Health(const Ctx&) {
  RETURN_IF_ERROR(reachable());
  return usecase::port::AgentHealth{.status = "ok", .service = "hostkeep"};
}

base::Result<domain::HostMetrics> FakeHost::GetHostMetrics(const Ctx&, const std::string&) {
  RETURN_IF_ERROR(reachable());
  std::lock_guard lock(mu_);
  if (fail_metrics_) return base::Fail("metrics unavailable");
  // Round shares for easy expectations: memory is 1 of 4 MiB, 25 percent, and disk is 3 of 8 MiB,
  // 37.5 percent.
  return domain::HostMetrics{.CPUUsagePct = 12.5,
                             .MemoryUsedBytes = 1 << 20,
                             .MemoryTotalBytes = 4 << 20,
                             .DiskUsedBytes = 3 << 20,
                             .DiskTotalBytes = 8 << 20};
}

std::shared_ptr<FakeHost> DownHost() {
  auto host = std::make_shared<FakeHost>();
  host->SetDown(true);
  return host;
}

domain::LiveNode LiveNode(std::string node_id, std::string unit, std::string state,
                          std::string subnet) {
  domain::LiveNode n;
  n.NodeID = std::move(node_id);
  n.UnitName = std::move(unit);
  n.SystemdState = std::move(state);
  n.RemoteSubnet = std::move(subnet);
  // Reads the member and not the parameter, which has been moved from by now.
  n.RoutePresentActual = !n.RemoteSubnet.empty();
  return n;
}

}  // namespace testsupport
