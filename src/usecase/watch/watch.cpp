#include "usecase/watch/watch.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "domain/actor.h"
#include "domain/node_status.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/job_records.h"
#include "usecase/watch/probes.h"
#include "usecase/watch/schedule.h"

namespace usecase::watch {
namespace {

using std::chrono::nanoseconds;

// A healthy node whose runtime state says what the check saw is written again only this often,
// to move last_seen_at on: thousands of unchanged records each pass would cost more than they tell.
constexpr std::chrono::seconds kRefreshSeenAfter(60);
// How many servers must have been tried by TCP in a pass before most of them failing reads as
// the uplink's fault.
constexpr std::size_t kStormSample = 4;
// The shortest sleep of Run between two passes.
constexpr std::chrono::milliseconds kMinSleep(50);

std::uint64_t seedOf(std::uint64_t seed) {
  if (seed != 0) return seed;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// "1h2m3s", "45s": how long a node was down, for its recovery event.
std::string formatDowntime(nanoseconds d) {
  std::int64_t s =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

// Of the schedule and checks of a policy, without its identity: thousands are held at once.
domain::MonitorPolicy scheduleOf(const domain::MonitorPolicy& p) {
  return {.Enabled = p.Enabled,
          .BaseIntervalSec = p.BaseIntervalSec,
          .FailureBackoff1Sec = p.FailureBackoff1Sec,
          .FailureBackoff2Sec = p.FailureBackoff2Sec,
          .FailureBackoff3Sec = p.FailureBackoff3Sec,
          .MaxRestartAttempts = p.MaxRestartAttempts,
          .DNSCheckEnabled = p.DNSCheckEnabled,
          .TCPCheckEnabled = p.TCPCheckEnabled,
          .RouteCheckEnabled = p.RouteCheckEnabled};
}

}  // namespace

// Of a node's runtime state, what a check observes: what the watch compares a check with and
// writes. The record itself is read again in the write's transaction.
struct Watch::Seen {
  std::string systemd_state, effective_status, last_error_code, last_error_message;
  std::optional<std::string> ppp_interface;
  bool route_present = false, dns_resolves = false, tcp_reachable = false;
  std::optional<base::Time> last_seen_at;

  static Seen Of(const domain::NodeRuntimeState& rt) {
    return {.systemd_state = rt.SystemdState,
            .effective_status = rt.EffectiveStatus,
            .last_error_code = rt.LastErrorCode,
            .last_error_message = rt.LastErrorMessage,
            .ppp_interface = rt.PPPInterface,
            .route_present = rt.RoutePresentActual,
            .dns_resolves = rt.DNSResolves,
            .tcp_reachable = rt.TCP443Reachable,
            .last_seen_at = rt.LastSeenAt};
  }
  void ApplyTo(domain::NodeRuntimeState& rt) const {
    rt.SystemdState = systemd_state;
    rt.EffectiveStatus = effective_status;
    rt.LastErrorCode = last_error_code;
    rt.LastErrorMessage = last_error_message;
    rt.PPPInterface = ppp_interface;
    rt.RoutePresentActual = route_present;
    rt.DNSResolves = dns_resolves;
    rt.TCP443Reachable = tcp_reachable;
    rt.LastSeenAt = last_seen_at;
  }
  // The same observation, whenever it was made.
  bool Same(const Seen& o) const {
    return systemd_state == o.systemd_state && effective_status == o.effective_status &&
           ppp_interface == o.ppp_interface && route_present == o.route_present &&
           dns_resolves == o.dns_resolves && tcp_reachable == o.tcp_reachable &&
           last_error_code == o.last_error_code && last_error_message == o.last_error_message;
  }
};

// The watch's memory of one watched node.
struct Watch::NodeWatch {
  // Of the node as the pass's read found it, only what the checks and the runtime write use:
  // thousands of nodes are held at once.
  std::string id;
  std::string host;
  std::int64_t port = 443;
  std::string subnet;            // empty: no route expected
  domain::MonitorPolicy policy;  // its schedule and checks (scheduleOf)
  Seen seen;                     // of the stored runtime state
  bool has_runtime = false;
  base::Time next_due;
  std::int64_t failures_in_row = 0;
  std::int64_t restart_attempts = 0;  // in this episode
  bool limit_reached = false;
  bool restart_wanted = false;              // waiting for the pacer
  bool busy = false;                        // a job is pending or running for it
  std::optional<base::Time> down_since;     // first failure since it was last healthy
  std::optional<base::Time> episode_since;  // first failure of the episode: restart order
  std::optional<base::Time> healthy_since;
  std::optional<domain::NodeWatchCheck> last_check;
  std::string failing_code, failing_message;
  // The versions the pass read; a write finding others drops the node's update. A node or
  // service version that moved between passes is an operator's change: a new episode.
  std::int64_t node_version = 0, service_version = 0, runtime_version = 0;
};

// One node's outcome in a pass: its state should the write go through, and what to write.
struct Watch::Finding {
  NodeWatch after;
  std::optional<Seen> write;  // the runtime state to write, as observed
  bool success = false;       // the check passed: the write moves last_success_at on
  std::vector<domain::SystemEvent> events;
  bool restart = false;
  bool applied = false;
};

struct Watch::Plan {
  std::map<std::string, Finding> findings;
  std::vector<domain::SystemEvent> events;  // not about one node (the uplink)
  bool restarts_allowed = true;
  PassStats stats;
};

Watch::Watch(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> nodes,
             std::shared_ptr<port::AccessHost> access, std::shared_ptr<port::Reachability> reach,
             std::shared_ptr<port::ChangeNotices> notices, std::shared_ptr<const base::Clock> clock,
             std::shared_ptr<const base::Logger> logger, WatchSettings settings)
    : store_(std::move(store)),
      nodes_(std::move(nodes)),
      access_(std::move(access)),
      reach_(std::move(reach)),
      notices_(std::move(notices)),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      settings_(settings),
      rng_(seedOf(settings.seed)),
      pacer_(settings.max_restarts_per_min, seedOf(settings.seed) + 1),
      probes_(settings.probe_concurrency) {}

Watch::~Watch() = default;

base::Status Watch::Run(const base::ContextPtr& ctx) {
  while (!ctx->Done()) {
    if (auto st = Pass(ctx); !st && !ctx->Done()) {
      logger_->Warn("watch pass failed", {{"err", st.error()}});
    }
    nanoseconds wait = NextWake().Sub(clock_->Now());
    wait = std::clamp<nanoseconds>(wait, kMinSleep, settings_.refresh_every);
    if (ctx->WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) break;
  }
  return base::Ok();
}

base::Time Watch::NextWake() const {
  base::Time next = next_refresh_;
  const base::Time gap = last_check_pass_.Add(settings_.min_check_gap);
  bool restart_waiting = false;
  for (const auto& [id, w] : watched_) {
    if (w.busy) continue;
    next = std::min(next, std::max(w.next_due, gap));
    restart_waiting = restart_waiting || w.restart_wanted;
  }
  if (restart_waiting) next = std::min(next, pacer_.Next());
  return next;
}

base::Status Watch::Pass(const base::ContextPtr& ctx) {
  const base::Time now = clock_->Now();
  last_ = PassStats{};
  bool work = now >= next_refresh_;
  for (auto it = watched_.begin(); !work && it != watched_.end(); ++it) {
    const NodeWatch& w = it->second;
    work = !w.busy && (w.next_due <= now || (w.restart_wanted && pacer_.Ready(now)));
  }
  if (!work) return base::Ok();

  RETURN_IF_ERROR(refresh(ctx, now));
  next_refresh_ = now.Add(settings_.refresh_every);
  Plan plan;
  plan.stats.idle = false;
  evaluate(ctx, now, plan);
  pickRestarts(now, plan);
  RETURN_IF_ERROR(write(ctx, now, plan));
  last_ = plan.stats;
  return base::Ok();
}

base::Status Watch::refresh(const base::ContextPtr& ctx, const base::Time& now) {
  std::vector<domain::NodeAggregate> nodes;
  std::set<std::string> busy;
  bool unchanged = false;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    // The same version is the same records: what the watch holds is still what is stored.
    const std::uint64_t version = tx.Version();
    unchanged = version == refreshed_version_;
    if (unchanged) return base::Ok();
    refreshed_version_ = version;
    ASSIGN_OR_RETURN(nodes, tx.NodeAggregates().List(ctx));
    for (std::string_view status : {domain::kJobPending, domain::kJobRunning}) {
      ASSIGN_OR_RETURN(auto jobs, tx.Jobs().ListWithStatus(ctx, status));
      for (const domain::Job& j : jobs) {
        if (j.TargetType == domain::kTargetNode) busy.insert(j.TargetID);
      }
    }
    return base::Ok();
  }));
  if (unchanged) return base::Ok();

  std::unordered_map<std::string, NodeWatch> next;
  next.reserve(nodes.size());
  // What the watch holds moves over to `next`: ViewOf must not look meanwhile.
  std::lock_guard lock(watched_mu_);
  // Each node read is let go of as soon as its watch is built, so that the two are not held
  // whole at the same time.
  for (; !nodes.empty(); nodes.pop_back()) {
    domain::NodeAggregate& n = nodes.back();
    if (watchState(n) != kWatched) continue;
    const domain::MonitorPolicy& policy = *n.monitor;
    const nanoseconds interval = nextCheckDelay(policy, 0, settings_.scale);
    NodeWatch w;
    auto found = watched_.find(n.ID());
    if (found == watched_.end()) {
      // Spread the first checks over one interval, so that many nodes never fall due at once;
      // not in its first fifth, which leaves a node just created or a controller just started
      // time to settle (a new node's create job runs first).
      std::uniform_int_distribution<std::int64_t> offset(interval.count() / 5,
                                                         interval.count() - 1);
      w.next_due = now.Add(nanoseconds(offset(rng_)));
    } else {
      w = std::move(found->second);
      if (n.node.Version != w.node_version || n.service->Version != w.service_version) {
        // The operator started, restarted or changed the node: whatever failed before is
        // theirs to judge now, and the watch counts from nothing.
        w = NodeWatch{.next_due = now.Add(interval), .last_check = w.last_check};
      } else if (w.failures_in_row == 0) {
        w.next_due = std::min(w.next_due, now.Add(interval));  // a shortened interval
      }
    }
    w.node_version = n.node.Version;
    w.service_version = n.service->Version;
    w.runtime_version = n.runtime ? n.runtime->Version : 0;
    w.busy = busy.contains(n.ID());
    w.id = n.ID();
    w.host = n.node.Host;
    w.port = n.node.SSTPPort > 0 ? n.node.SSTPPort : 443;
    w.subnet = n.route ? n.route->RemoteSubnet : "";
    w.policy = scheduleOf(*n.monitor);
    w.seen = n.runtime ? Seen::Of(*n.runtime) : Seen{};
    w.has_runtime = n.runtime.has_value();
    next.emplace(w.id, std::move(w));
  }
  watched_ = std::move(next);
  return base::Ok();
}

void Watch::evaluate(const base::ContextPtr& ctx, const base::Time& now, Plan& plan) {
  std::vector<NodeWatch*> due;
  for (auto& [id, w] : watched_) {
    if (!w.busy && w.next_due <= now) due.push_back(&w);
  }
  plan.stats.due = due.size();
  if (due.empty()) {
    if (uplink_down_) checkUplink(ctx, now, plan);
    return;
  }
  last_check_pass_ = now;

  // The units' states and routes: one listing for the whole pass, of the due nodes only.
  plan.stats.list_nodes_calls = 1;
  std::vector<std::string> due_ids;
  due_ids.reserve(due.size());
  for (const NodeWatch* w : due) due_ids.push_back(w->id);
  auto live = nodes_->ListNodesOf(ctx, "watch-live-nodes", due_ids);
  if (!live) {
    // Not the nodes' fault: nothing is judged until the agent answers again.
    if (!agent_failing_) logger_->Warn("watch cannot list the nodes", {{"err", live.error()}});
    agent_failing_ = true;
    return;
  }
  if (agent_failing_) logger_->Info("watch lists the nodes again");
  agent_failing_ = false;
  std::unordered_map<std::string_view, const domain::LiveNode*> by_id;
  for (const domain::LiveNode& l : *live) by_id.emplace(l.NodeID, &l);

  std::vector<ProbeRequest> requests;
  requests.reserve(due.size());
  for (const NodeWatch* w : due) {
    const domain::MonitorPolicy& p = w->policy;
    requests.push_back(
        {.host = w->host, .port = w->port, .dns = p.DNSCheckEnabled, .tcp = p.TCPCheckEnabled});
  }
  const std::vector<ProbeResult> probed =
      probes_.Run(ctx, *reach_, requests, settings_.tcp_timeout);

  // What each due node showed, and which check failed first.
  std::vector<domain::NodeWatchCheck> checks(due.size());
  std::vector<std::string> messages(due.size());
  std::size_t tcp_tried = 0, tcp_failed = 0, failing = 0;
  for (std::size_t i = 0; i < due.size(); ++i) {
    const NodeWatch& w = *due[i];
    const domain::MonitorPolicy& p = w.policy;
    domain::NodeWatchCheck& c = checks[i];
    std::string& message = messages[i];
    c.At = now;
    auto l = by_id.find(w.id);
    const domain::LiveNode* unit = l == by_id.end() ? nullptr : l->second;
    if (unit == nullptr) {
      c.FailedCheck = domain::kErrServiceInactive;
      message = "the host reports no unit for the node";
    } else {
      c.SystemdState = unit->SystemdState;
      if (base::AsciiLower(base::TrimSpace(unit->SystemdState)) != domain::kSystemdActive) {
        domain::LiveLastError e = domain::deriveLiveLastError(unit->SystemdState, false);
        c.FailedCheck = e.Code.empty() ? std::string(domain::kErrServiceInactive) : e.Code;
        message = e.Message.empty() ? "systemd unit is " + unit->SystemdState : e.Message;
      }
    }
    const bool route_expected = !w.subnet.empty();
    if (p.RouteCheckEnabled && route_expected) {
      c.RoutePresent = unit != nullptr && unit->RoutePresentActual;
      if (!*c.RoutePresent && c.FailedCheck.empty()) {
        c.FailedCheck = domain::kErrRouteMissing;
        message = "route to " + w.subnet + " is not present on host";
      }
    }
    c.DNSResolves = probed[i].dns_ok;
    if (c.DNSResolves == false && c.FailedCheck.empty()) {
      c.FailedCheck = domain::kErrDNSUnresolved;
      message = "server host " + w.host + " does not resolve";
    }
    c.TCPReachable = probed[i].tcp_ok;
    if (c.TCPReachable.has_value()) {
      ++tcp_tried;
      if (!*c.TCPReachable) ++tcp_failed;
    }
    if (c.TCPReachable == false && c.FailedCheck.empty()) {
      c.FailedCheck = domain::kErrTCP443Unreachable;
      message = "server " + w.host + " port " + std::to_string(requests[i].port) +
                " accepts no TCP connection";
    }
    if (!c.FailedCheck.empty()) ++failing;
  }

  // A server that accepts no connection may be down, or the host may have lost its way out:
  // a few other servers checked now tell which.
  if (tcp_failed > 0 && tcp_tried < kStormSample) {
    std::vector<ProbeRequest> samples;
    for (const auto& [id, w] : watched_) {
      if (tcp_tried + samples.size() >= kStormSample) break;
      if (w.busy || w.next_due <= now || !w.policy.TCPCheckEnabled) continue;
      samples.push_back({.host = w.host, .port = w.port, .tcp = true});
    }
    for (const ProbeResult& r : probes_.Run(ctx, *reach_, samples, settings_.tcp_timeout)) {
      if (!r.tcp_ok) continue;
      ++tcp_tried;
      if (!*r.tcp_ok) ++tcp_failed;
    }
  }
  // Before anything is restarted, the host's own way out must be up; and when most servers
  // fail at once, it is the uplink, not theirs.
  const bool storm = tcp_tried >= kStormSample && tcp_failed * 2 > tcp_tried;
  // A pass that reached servers by TCP tells whether they fail together; one that reached none
  // leaves the last verdict standing.
  if (tcp_tried > 0) storm_ = storm;
  if (failing > 0 || uplink_down_) checkUplink(ctx, now, plan);

  for (std::size_t i = 0; i < due.size(); ++i) {
    const NodeWatch& w = *due[i];
    const domain::NodeWatchCheck& c = checks[i];
    const domain::MonitorPolicy& p = w.policy;
    const std::string& id = w.id;
    Finding f{.after = w};
    NodeWatch& a = f.after;
    a.last_check = c;
    auto event = [&](std::string_view severity, std::string_view type, std::string title,
                     std::string text) {
      f.events.push_back({.Source = std::string(domain::kEventSourceWatch),
                          .Severity = std::string(severity),
                          .EventType = std::string(type),
                          .Title = std::move(title),
                          .Message = std::move(text),
                          .CreatedAt = now,
                          .NodeID = id});
    };
    if (c.FailedCheck.empty()) {
      if (a.failures_in_row > 0) {
        event(domain::kSeverityInfo, domain::kEventNodeRecovered, id + " recovered",
              "down for " + formatDowntime(now.Sub(a.down_since.value_or(now))) + " after " +
                  std::to_string(a.restart_attempts) + " restart(s) by the watch");
      }
      a.failures_in_row = 0;
      a.down_since.reset();
      a.failing_code.clear();
      a.failing_message.clear();
      a.restart_wanted = false;
      a.limit_reached = false;
      if (!a.healthy_since) a.healthy_since = now;
      // Healthy for a whole interval: the episode is over.
      if (now.Sub(*a.healthy_since) >= nextCheckDelay(p, 0, settings_.scale)) {
        a.restart_attempts = 0;
        a.episode_since.reset();
      }
    } else {
      if (a.failures_in_row == 0) {
        event(domain::kSeverityWarning, domain::kEventNodeDown, id + " is down",
              c.FailedCheck + ": " + messages[i]);
        a.down_since = now;
        if (!a.episode_since) a.episode_since = now;
      }
      a.failures_in_row++;
      a.healthy_since.reset();
      a.failing_code = c.FailedCheck;
      a.failing_message = messages[i];
      if (a.restart_attempts < p.MaxRestartAttempts) {
        a.restart_wanted = plan.restarts_allowed;
      } else {
        a.restart_wanted = false;
        if (!a.limit_reached) {
          a.limit_reached = true;
          event(domain::kSeverityError, domain::kEventRestartLimitReached,
                id + ": restart limit reached",
                std::to_string(a.restart_attempts) + " restart(s) did not heal " + c.FailedCheck +
                    "; the watch only observes the node until it is healthy or an operator acts");
        }
      }
    }
    a.next_due = now.Add(nextCheckDelay(p, a.failures_in_row, settings_.scale));

    // The runtime state as this check reads.
    Seen seen = w.seen;
    auto l = by_id.find(id);
    if (l != by_id.end()) {
      seen.systemd_state = l->second->SystemdState;
      if (!l->second->PPPInterface.empty()) seen.ppp_interface = l->second->PPPInterface;
      seen.route_present = l->second->RoutePresentActual;
    }
    if (c.DNSResolves) seen.dns_resolves = *c.DNSResolves;
    if (c.TCPReachable) seen.tcp_reachable = *c.TCPReachable;
    if (c.FailedCheck.empty()) {
      seen.effective_status = domain::kStatusHealthy;
      seen.last_error_code.clear();
      seen.last_error_message.clear();
      f.success = true;
    } else if (a.limit_reached) {
      seen.effective_status = domain::kStatusError;
      seen.last_error_code = domain::kErrRestartLimitReached;
      seen.last_error_message =
          "restart limit reached after " + std::to_string(a.restart_attempts) +
          " restart(s); last failed check " + c.FailedCheck + ": " + messages[i];
    } else {
      const bool service_failed = c.FailedCheck != domain::kErrRouteMissing &&
                                  c.FailedCheck != domain::kErrDNSUnresolved &&
                                  c.FailedCheck != domain::kErrTCP443Unreachable;
      seen.effective_status = service_failed
                                  ? domain::deriveLiveEffectiveStatus(c.SystemdState, false)
                                  : std::string(domain::kStatusDegraded);
      seen.last_error_code = c.FailedCheck;
      seen.last_error_message = messages[i];
    }
    const bool seen_lately =
        w.seen.last_seen_at && now.Sub(*w.seen.last_seen_at) < nanoseconds(kRefreshSeenAfter);
    if (!w.has_runtime || !seen.Same(w.seen) || !seen_lately) {
      seen.last_seen_at = now;
      f.write = std::move(seen);
    }
    plan.findings.emplace(id, std::move(f));
  }
}

void Watch::checkUplink(const base::ContextPtr& ctx, const base::Time& now, Plan& plan) {
  auto names = access_->ListDefaultRouteInterfaces(ctx, "watch-uplink");
  if (!names) {
    // Unknown: no restart on a guess, and no event either.
    plan.restarts_allowed = false;
    return;
  }
  bool up = false;
  if (!names->empty()) {
    auto interfaces = access_->ListNetworkInterfaces(ctx, "watch-uplink-state");
    up = !interfaces;  // a default route exists; whether its link is up is not known
    for (const std::string& name : interfaces ? *names : std::vector<std::string>{}) {
      auto listed = std::find_if(interfaces->begin(), interfaces->end(),
                                 [&](const domain::NetworkInterface& i) { return i.Name == name; });
      // The listing holds physical interfaces only: an uplink through a bond, a bridge, a VLAN
      // or a PPPoE link is not in it, and its route is all there is to go by. Tunnels and some
      // virtual links report "unknown" while they pass traffic.
      if (listed == interfaces->end() || listed->OperState == "up" ||
          listed->OperState == "unknown") {
        up = true;
      }
    }
  }
  const bool down = storm_ || !up;
  auto event = [&](std::string_view severity, std::string_view type, std::string title,
                   std::string text) {
    plan.events.push_back({.Source = std::string(domain::kEventSourceWatch),
                           .Severity = std::string(severity),
                           .EventType = std::string(type),
                           .Title = std::move(title),
                           .Message = std::move(text),
                           .CreatedAt = now});
  };
  if (down && !uplink_down_) {
    std::string why = up ? "most servers checked in one pass accept no TCP connection"
                         : "no default-route interface is up";
    logger_->Warn("watch: uplink down, no restarts", {{"reason", why}});
    event(domain::kSeverityError, domain::kEventUplinkDown, "uplink down",
          why + "; the watch queues no restarts until it is back");
  } else if (!down && uplink_down_) {
    logger_->Info("watch: uplink back");
    event(domain::kSeverityInfo, domain::kEventUplinkBack, "uplink back",
          "a default-route interface is up and the servers answer; restarts resume");
  }
  uplink_down_ = down;
  plan.restarts_allowed = !down;
}

void Watch::pickRestarts(const base::Time& now, Plan& plan) {
  // Every node waiting for a restart, the oldest failure first. A node this pass judged waits as
  // the pass left it; any other as it was, and it can only be one that waited after an earlier
  // pass (a node comes to want a restart only when a pass judges it).
  struct Candidate {
    base::Time since;
    std::string id;
  };
  std::vector<Candidate> waiting;
  for (const auto& [id, f] : plan.findings) {
    if (f.after.restart_wanted && !f.after.busy) {
      waiting.push_back({f.after.episode_since.value_or(now), id});
    }
  }
  for (const std::string& id : waiting_restarts_) {
    auto w = watched_.find(id);
    if (w != watched_.end() && w->second.restart_wanted && !w->second.busy &&
        !plan.findings.contains(id)) {
      waiting.push_back({w->second.episode_since.value_or(now), id});
    }
  }
  // Those the write below does not take (or fails to) still wait after this pass.
  waiting_restarts_.clear();
  for (const Candidate& c : waiting) waiting_restarts_.push_back(c.id);
  if (!plan.restarts_allowed || uplink_down_) return;
  std::sort(waiting.begin(), waiting.end(), [](const Candidate& a, const Candidate& b) {
    return a.since != b.since ? a.since < b.since : a.id < b.id;
  });
  for (const Candidate& c : waiting) {
    if (!pacer_.Ready(now)) break;
    pacer_.Took(now);
    auto f = plan.findings.find(c.id);
    if (f == plan.findings.end())
      f = plan.findings.emplace(c.id, Finding{.after = watched_.at(c.id)}).first;
    f->second.restart = true;
  }
}

base::Time Watch::stamp(const base::Time& now) {
  // Jobs, audit entries and events are keyed by their time: one pass's records each get their
  // own nanosecond.
  last_stamp_ = std::max(now, last_stamp_.Add(nanoseconds(1)));
  return last_stamp_;
}

base::Status Watch::write(const base::ContextPtr& ctx, const base::Time& now, Plan& plan) {
  bool any = !plan.events.empty();
  for (const auto& [id, f] : plan.findings) any = any || f.write || f.restart || !f.events.empty();
  if (!any) {
    std::lock_guard lock(watched_mu_);
    for (auto& [id, f] : plan.findings) watched_[id] = std::move(f.after);
    return base::Ok();
  }
  std::size_t restarts = 0, writes = 0, dropped = 0, events = 0;
  std::uint64_t committed_as = 0;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    restarts = writes = dropped = events = 0;
    committed_as = tx.Version();
    std::vector<domain::SystemEvent> to_add = plan.events;
    for (auto& [id, f] : plan.findings) {
      f.applied = false;
      if (!f.write && !f.restart) {
        f.applied = true;
        to_add.insert(to_add.end(), f.events.begin(), f.events.end());
        continue;
      }
      auto before = tx.NodeAggregates().Load(ctx, id);
      if (!before && !base::Is(before.error(), repository::ErrNotFound)) return before.error();
      const NodeWatch& read = watched_.at(id);
      // Changed since the pass read it (a job's outcome, an operator): not the watch's to
      // overwrite; the node is looked at again next pass.
      if (!before || !before->service || before->node.Version != read.node_version ||
          before->service->Version != read.service_version ||
          (before->runtime ? before->runtime->Version : 0) != read.runtime_version) {
        ++dropped;
        continue;
      }
      domain::NodeAggregate after = *before;
      if (f.write) {
        domain::NodeRuntimeState rt =
            before->runtime ? *before->runtime
                            : domain::NodeRuntimeState{.ID = id + ":runtime", .NodeID = id};
        f.write->ApplyTo(rt);
        if (f.success) rt.LastSuccessAt = now;
        rt.UpdatedAt = now;
        rt.Version = (before->runtime ? before->runtime->Version : 0) + 1;
        after.runtime = std::move(rt);
        ++writes;
      }
      std::vector<domain::SystemEvent> node_events = f.events;
      if (f.restart) {
        NodeWatch& a = f.after;
        const base::Time t = stamp(now);
        after.ApplyAction(domain::kJobNodeRestart, t);
        // The operator's restart clears the error; the watch's says what it is healing.
        after.runtime->LastErrorCode = a.failing_code;
        after.runtime->LastErrorMessage = "restart queued by the watch: " + a.failing_message;
        const std::string reason = "watch: " + a.failing_code + " (" + a.failing_message +
                                   "), restart attempt " + std::to_string(a.restart_attempts + 1) +
                                   " of " + std::to_string(a.policy.MaxRestartAttempts);
        domain::Job job = node::newJob(domain::kJobNodeRestart, id, t);
        domain::AuditLog audit = node::newAuditLog(domain::kJobNodeRestart, id, t);
        audit.Reason = reason;
        audit.Actor = domain::kActorWatch;
        RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
        RETURN_IF_ERROR(tx.AuditLogs().Save(ctx, audit));
        node_events.push_back({.Source = std::string(domain::kEventSourceWatch),
                               .Severity = std::string(domain::kSeverityInfo),
                               .EventType = std::string(domain::kEventRestartQueued),
                               .Title = "restart queued for " + id,
                               .Message = reason + "; job " + job.ID,
                               .CreatedAt = t,
                               .NodeID = id});
        a.restart_attempts++;
        a.restart_wanted = false;
        a.busy = true;
        ++restarts;
      }
      RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, &*before, after));
      f.after.node_version = after.node.Version;
      f.after.service_version = after.service->Version;
      f.after.runtime_version = after.runtime ? after.runtime->Version : 0;
      f.after.seen = after.runtime ? Seen::Of(*after.runtime) : Seen{};
      f.after.has_runtime = after.runtime.has_value();
      f.applied = true;
      to_add.insert(to_add.end(), node_events.begin(), node_events.end());
    }
    for (domain::SystemEvent& e : to_add) {
      e.ID = domain::EventID(stamp(e.CreatedAt));
      RETURN_IF_ERROR(tx.SystemEvents().Add(ctx, e));
      ++events;
    }
    return base::Ok();
  }));
  if (restarts > 0) {
    std::lock_guard lock(restarts_mu_);
    for (const auto& [id, f] : plan.findings) {
      if (f.applied && f.restart) ++restarts_queued_[id];
    }
  }
  {
    std::lock_guard lock(watched_mu_);
    for (auto& [id, f] : plan.findings) {
      if (f.applied) watched_[id] = std::move(f.after);
    }
  }
  // With no other commit between the pass's read and this write, what the watch now holds is
  // the store as this write left it, and the next pass need not read it again.
  if (refreshed_version_ && committed_as == *refreshed_version_ + 1) {
    refreshed_version_ = committed_as;
  }
  plan.stats.restarts_queued = restarts;
  plan.stats.runtime_writes = writes;
  plan.stats.dropped = dropped;
  plan.stats.events = events;
  if (restarts > 0) port::NotifyChange(notices_.get(), "", true);
  return base::Ok();
}

std::map<std::string, std::uint64_t, std::less<>> Watch::RestartsQueued() const {
  std::lock_guard lock(restarts_mu_);
  return restarts_queued_;
}

domain::NodeWatchView Watch::ViewOf(const domain::NodeDetails& details) const {
  domain::NodeAggregate node{
      .node = details.Node, .service = details.Service, .monitor = details.MonitorPolicy};
  domain::NodeWatchView view{.State = std::string(watchState(node))};
  if (details.MonitorPolicy) view.MaxRestartAttempts = details.MonitorPolicy->MaxRestartAttempts;
  if (view.State != kWatched) return view;
  std::lock_guard lock(watched_mu_);
  auto found = watched_.find(details.Node.ID);
  if (found == watched_.end()) return view;
  const NodeWatch& w = found->second;
  return {.State = std::string(w.busy ? kPaused : kWatched),
          .NextCheckAt = w.next_due,
          .FailuresInRow = w.failures_in_row,
          .RestartAttempts = w.restart_attempts,
          .MaxRestartAttempts = w.policy.MaxRestartAttempts,
          .RestartLimitReached = w.limit_reached,
          .LastCheck = w.last_check};
}

}  // namespace usecase::watch
