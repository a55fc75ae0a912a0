#include "agent/system/node_executor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>

#include "agent/system/files.h"
#include "agent/system/host_tools.h"
#include "agent/system/node_identifiers.h"
#include "base/concurrently.h"
#include "base/strings.h"

namespace agent {

using namespace protocol;

namespace {

constexpr std::int64_t kStatusJournalLines = 10;
constexpr std::int64_t kDefaultLogLines = 50;
constexpr std::int64_t kMaxLogLines = 200;
constexpr std::string_view kDefaultLogSource = "journal";

// `name` has to be relative: with an absolute one the path operator drops `dir` and yields `name`
// alone.
std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// The entries of `dir` whose names match the shell pattern "sstp*.service", in lexical order;
// nothing when the directory cannot be read.
std::vector<std::string> nodeUnitNames(const std::string& dir) {
  // This order also fixes the order of ListNodes' unit list, and with it the index by which
  // batched states are matched to units.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    // The view points into readdir's own buffer, which the next readdir may overwrite;
    // emplace_back makes the copy that outlives it.
    std::string_view name = e->d_name;
    // 12 is the 4 characters of "sstp" plus the 8 of ".service", so "sstp.service" is the shortest
    // name accepted.
    if (name.starts_with("sstp") && name.ends_with(".service") && name.size() >= 12) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The test ignores case but the name keeps its own: " PPP0 " gives "PPP0", while "eth0" gives an
// empty string, so a route over another kind of device reports no PPP interface.
std::string pppInterface(std::string_view device) {
  std::string d = base::TrimSpaceCopy(device);
  return base::AsciiLower(d).starts_with("ppp") ? d : std::string();
}

// Refuses what would make a create or update fail halfway: bad identifiers, route values that
// would break their lines, and an empty unit render.
base::Status validateNodeFiles(const std::string& node_id, const std::string& unit_name,
                               const std::string& unit_render, const NodeRoute& route) {
  RETURN_IF_ERROR(validateNodeMutationPayload(node_id, unit_name));
  RETURN_IF_ERROR(validateNodeRoute(route));
  if (base::TrimSpace(unit_render).empty()) return base::Fail("unit_render is required");
  return base::Ok();
}

}  // namespace

std::string routeDeviceFromRender(std::string_view render) {
  for (const std::string& line : base::Split(render, "\n")) {
    std::vector<std::string> words = base::Fields(line);
    // Written as i + 1 < size because size() - 1 would wrap around on a blank line. It also skips
    // a "dev" that ends its line.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "dev") continue;
      std::string device = base::TrimSpaceCopy(words[i + 1]);
      if (!device.empty()) return device;
    }
  }
  return "";
}

SystemNodeExecutor::SystemNodeExecutor(SystemExecutorConfig cfg,
                                       std::shared_ptr<CommandRunner> runner)
    : cfg_(std::move(cfg)), runner_(std::move(runner)) {}

// Like the two path builders below, this only joins strings: it neither checks the identifier nor
// touches the disk. The caller validates the name first.
std::string SystemNodeExecutor::unitPath(std::string_view unit_name) const {
  return joinPath(cfg_.SystemdUnitsDir, unit_name);
}

std::string SystemNodeExecutor::monitorConfigPath(std::string_view node_id) const {
  return joinPath(cfg_.MonitorConfigDir, std::string(node_id) + ".conf");
}

std::string SystemNodeExecutor::routeStatePath(std::string_view node_id) const {
  return joinPath(cfg_.ManagedStateDir, std::string(node_id) + ".route");
}

// The whole argument list goes into the error text, so the caller can tell which of several
// systemctl steps failed.
base::Status SystemNodeExecutor::systemctl(const Ctx& ctx, const std::vector<std::string>& args) {
  CommandOutput out = runner_->Run(ctx, "systemctl", args);
  if (!out.ok()) return toolFailure("systemctl " + base::Join(args, " "), out);
  return base::Ok();
}

base::Status SystemNodeExecutor::daemonReload(const Ctx& ctx) {
  auto reloaded = reloads_->Run(ctx, [this](const Ctx& run_ctx) -> base::Result<bool> {
    RETURN_IF_ERROR(systemctl(run_ctx, {"daemon-reload"}));
    return true;
  });
  if (!reloaded) return reloaded.error();
  return base::Ok();
}

std::optional<std::string> SystemNodeExecutor::missingClient() const {
  // stat follows links, so a link whose target is gone counts as missing too.
  struct stat st {};
  if (::stat(cfg_.SSTPClientPath.c_str(), &st) == 0) return std::nullopt;
  return cfg_.SSTPClientPath + " is missing (install the sstp-client package)";
}

// The client is looked for only after systemctl has failed, so a start that works is not refused
// because of it. The original systemctl error stays behind the hint.
base::Status SystemNodeExecutor::systemctlStart(const Ctx& ctx,
                                                const std::vector<std::string>& args) {
  base::Status st = systemctl(ctx, args);
  if (st) return st;
  if (auto missing = missingClient()) return base::Wrap(*missing, st.error());
  return st;
}

// A successful systemctl run does not prove that the unit stays up, so the state is read again
// here. A unit found failed while the client is present is returned as an ordinary status, not as
// an error; only the missing client turns it into one.
base::Result<NodeStatusResult> SystemNodeExecutor::statusAfterStart(const Ctx& ctx,
                                                                    const std::string& node_id,
                                                                    const std::string& unit_name) {
  ASSIGN_OR_RETURN(
      NodeStatusResult status,
      GetNodeStatus(ctx, GetNodeStatusPayload{.node_id = node_id, .unit_name = unit_name}));
  // A unit whose program cannot be started ends "failed", or "activating" while it waits to
  // be restarted (the units restart on failure); any other state is the unit's own business.
  const bool failed = status.systemd_state == "failed" || status.systemd_state == "activating";
  if (failed) {
    if (auto missing = missingClient()) {
      return base::Fail(*missing + ": " + unit_name + " is " + status.systemd_state);
    }
  }
  return status;
}

// A non-zero exit is not an error by itself: `is-active` on a stopped unit prints "inactive" and
// exits non-zero, and that word is the answer wanted. Only a failed run that printed nothing
// becomes an error, and a successful run without output reads as "unknown".
base::Result<std::string> SystemNodeExecutor::systemdQuery(const Ctx& ctx, const std::string& verb,
                                                           const std::string& unit_name) {
  RETURN_IF_ERROR(validateUnitName(unit_name));
  CommandOutput out = runner_->Run(ctx, "systemctl", {verb, unit_name});
  if (!out.ok()) {
    // systemctl answers "inactive", "failed", "disabled"… with a non-zero status.
    if (!out.output.empty()) return out.output;
    return toolFailure("systemctl " + verb + " " + unit_name, out);
  }
  return out.output.empty() ? std::string("unknown") : out.output;
}

base::Result<std::string> SystemNodeExecutor::getSystemdState(const Ctx& ctx,
                                                              const std::string& unit_name) {
  return systemdQuery(ctx, "is-active", unit_name);
}

base::Result<std::string> SystemNodeExecutor::getSystemdEnabledState(const Ctx& ctx,
                                                                     const std::string& unit_name) {
  return systemdQuery(ctx, "is-enabled", unit_name);
}

base::Result<SystemNodeExecutor::RouteState> SystemNodeExecutor::readRouteState(
    const std::string& node_id) const {
  ASSIGN_OR_RETURN(std::string content, readFile(routeStatePath(node_id)));
  std::vector<std::string> lines = base::Split(base::TrimSpace(content), "\n");
  RouteState state;
  // Relies on Split returning at least one element, even for a file that holds nothing but white
  // space.
  state.RemoteSubnet = lines[0];
  if (lines.size() > 1) state.RemoteGateway = lines[1];
  return state;
}

// Sources are tried in order: the listing's table, then `ip route show <subnet>`, then the route
// state file. The first that can answer decides, and an empty subnet goes straight to the file.
base::Result<SystemNodeExecutor::RouteDetails> SystemNodeExecutor::detectRouteDetails(
    const Ctx& ctx, const std::string& node_id, const std::string& remote_subnet,
    const RouteTable* routes) {
  std::string subnet = base::TrimSpaceCopy(remote_subnet);
  if (!subnet.empty()) {
    std::optional<std::string> shown;
    if (routes != nullptr) shown = routes->Show(subnet);
    // No value means the table cannot answer for this subnet, so ip is asked; an empty string is
    // an answer and means there is no such route.
    if (!shown) {
      CommandOutput out = runner_->Run(ctx, "ip", {"route", "show", subnet});
      if (out.ok()) shown = std::move(out.output);
    }
    if (shown) {
      // Empty text from the kernel settles the matter. Falling through to the state file here
      // would report a route that was configured but is not up.
      if (shown->empty()) return RouteDetails{};
      return RouteDetails{.present = true, .device = routeDeviceFromRender(*shown)};
    }
  }
  // Without the kernel's answer, the agent's own record of the route decides.
  auto state = readRouteState(node_id);
  // The record shows only that a route was configured and holds no device, so the PPP interface
  // stays empty on this path. A missing record means no route, while another read error goes to
  // the caller.
  if (state) return RouteDetails{.present = !base::TrimSpace(state->RemoteSubnet).empty()};
  if (base::Is(state.error(), ErrNotExist)) return RouteDetails{};
  return state.error();
}

base::Result<std::vector<std::string>> SystemNodeExecutor::readJournal(const Ctx& ctx,
                                                                       const std::string& unit_name,
                                                                       std::int64_t limit) {
  RETURN_IF_ERROR(validateUnitName(unit_name));
  CommandOutput out =
      runner_->Run(ctx, "journalctl", {"-u", unit_name, "-n", std::to_string(limit), "--no-pager"});
  if (!out.ok()) return toolFailure("journalctl " + unit_name, out);
  // A unit without output gives an empty list, without depending on how Split treats empty text.
  if (out.output.empty()) return std::vector<std::string>{};
  return base::Split(out.output, "\n");
}

base::Result<ManagedNodeMetadata> SystemNodeExecutor::readManagedNodeMetadata(
    const std::string& path) const {
  ASSIGN_OR_RETURN(std::string text, readFile(path));
  return parseManagedNodeMetadata(text);
}

base::Result<std::vector<UnitStates>> SystemNodeExecutor::readUnitStates(
    const Ctx& ctx, const std::vector<std::string>& units) {
  // One `systemctl show` per chunk, a few at once: most of a run is the tool's start and its
  // round trip to systemd, which overlap.
  const size_t chunks = (units.size() + kUnitsPerShow - 1) / kUnitsPerShow;
  std::vector<base::Result<std::vector<UnitStates>>> read(chunks, base::Fail("not read"));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t c = next++; c < chunks; c = next++) {
      const size_t first = c * kUnitsPerShow;
      const size_t last = std::min(units.size(), first + kUnitsPerShow);
      std::vector<std::string> chunk(units.begin() + static_cast<std::ptrdiff_t>(first),
                                     units.begin() + static_cast<std::ptrdiff_t>(last));
      std::vector<std::string> args{"show", std::string(kUnitStateProperties)};
      args.insert(args.end(), chunk.begin(), chunk.end());
      CommandOutput out = runner_->Run(ctx, "systemctl", args);
      if (!out.ok()) {
        read[c] = toolFailure("systemctl show", out);
      } else if (auto parsed = parseUnitStates(out.output, chunk)) {
        read[c] = std::move(*parsed);
      } else {
        read[c] = base::Fail("systemctl show: not one block for each unit asked");
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t h = 1; h < std::min(chunks, kShowsAtOnce); ++h) helpers.emplace_back(work);
    work();
  }
  std::vector<UnitStates> states;
  states.reserve(units.size());
  for (auto& chunk : read) {
    if (!chunk) return chunk.error();
    std::move(chunk->begin(), chunk->end(), std::back_inserter(states));
  }
  return states;
}

// One line that cannot be parsed rejects the whole table, since a table with a route left out
// could report a live route as absent.
base::Result<RouteTable> SystemNodeExecutor::readRouteTable(const Ctx& ctx) {
  CommandOutput out = runner_->Run(ctx, "ip", {"route", "show"});
  if (!out.ok()) return toolFailure("ip route show", out);
  auto table = RouteTable::Parse(out.output);
  if (!table) return base::Fail("ip route show: a route without a readable destination");
  return std::move(*table);
}

SystemNodeExecutor::HostReads SystemNodeExecutor::readNodeHost(
    const Ctx& ctx, const std::vector<std::string>& units) {
  HostReads reads;
  if (units.empty()) return reads;
  auto [states, table] = base::Concurrently([&] { return readUnitStates(ctx, units); },
                                            [&] { return readRouteTable(ctx); });
  std::vector<std::string> failures;
  if (states) {
    reads.units = std::move(*states);
  } else {
    failures.push_back(states.error().Text());
  }
  if (table) {
    reads.routes = std::move(*table);
  } else {
    failures.push_back(table.error().Text());
  }
  if (!failures.empty() && cfg_.Logger) {
    cfg_.Logger->Warn(
        "list-nodes reads the host unit by unit",
        {{"units", static_cast<std::int64_t>(units.size())}, {"err", base::Join(failures, "; ")}});
  }
  return reads;
}

base::Result<SystemNodeExecutor::List<ManagedNode>> SystemNodeExecutor::ListNodes(
    const Ctx& ctx, const ListNodesPayload& p) {
  // The unit files are listed whole (one directory read); only the units of the nodes asked for
  // are read and put to systemctl.
  const std::set<std::string_view> wanted(p.node_ids.begin(), p.node_ids.end());
  std::vector<std::string> units;
  for (std::string& unit_name : nodeUnitNames(cfg_.SystemdUnitsDir)) {
    if (isReservedManagedUnit(unit_name) || !isUnitName(unit_name)) continue;
    if (!wanted.empty() && !wanted.contains(nodeIDFromUnitName(unit_name))) continue;
    units.push_back(std::move(unit_name));
  }
  const HostReads host = readNodeHost(ctx, units);
  std::vector<ManagedNode> nodes;
  nodes.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const std::string& unit_name = units[i];
    ManagedNode node{.node_id = nodeIDFromUnitName(unit_name), .unit_name = unit_name};
    if (host.units) {
      node.systemd_state = (*host.units)[i].active;
      node.startup_policy = (*host.units)[i].enabled;
    } else {
      ASSIGN_OR_RETURN(node.systemd_state, getSystemdState(ctx, unit_name));
      if (auto enabled = getSystemdEnabledState(ctx, unit_name)) node.startup_policy = *enabled;
    }
    ManagedNodeMetadata meta;  // all empty when the unit file cannot be read
    if (auto read = readManagedNodeMetadata(unitPath(unit_name))) meta = std::move(*read);
    if (meta.RemoteSubnet.empty() || meta.RemoteGateway.empty()) {
      if (auto state = readRouteState(node.node_id)) {
        if (meta.RemoteSubnet.empty()) meta.RemoteSubnet = state->RemoteSubnet;
        if (meta.RemoteGateway.empty()) meta.RemoteGateway = state->RemoteGateway;
      }
    }
    ASSIGN_OR_RETURN(RouteDetails route, detectRouteDetails(ctx, node.node_id, meta.RemoteSubnet,
                                                            host.routes ? &*host.routes : nullptr));
    node.host = meta.Host;
    node.username = meta.Username;
    node.password = meta.Password;
    node.sstp_port = meta.SSTPPort;
    node.remote_subnet = meta.RemoteSubnet;
    node.remote_gateway = meta.RemoteGateway;
    node.ppp_interface = pppInterface(route.device);
    node.route_present_actual = route.present;
    nodes.push_back(std::move(node));
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const ManagedNode& a, const ManagedNode& b) { return a.node_id < b.node_id; });
  return List<ManagedNode>(std::move(nodes));
}

// Here the route state file is asked for the subnet first and the unit file second, the reverse of
// ListNodes. The route is then looked up live, as no table is passed.
base::Result<NodeStatusResult> SystemNodeExecutor::GetNodeStatus(const Ctx& ctx,
                                                                 const GetNodeStatusPayload& p) {
  RETURN_IF_ERROR(validateNodeMutationPayload(p.node_id, p.unit_name));
  ASSIGN_OR_RETURN(std::string state, getSystemdState(ctx, p.unit_name));
  std::string subnet;
  if (auto route = readRouteState(p.node_id)) subnet = route->RemoteSubnet;
  if (subnet.empty()) {
    if (auto meta = readManagedNodeMetadata(unitPath(p.unit_name))) subnet = meta->RemoteSubnet;
  }
  ASSIGN_OR_RETURN(RouteDetails route, detectRouteDetails(ctx, p.node_id, subnet));
  std::vector<std::string> excerpt;
  // The excerpt is an extra: when journalctl fails, the status is still returned, with no lines.
  if (auto lines = readJournal(ctx, p.unit_name, kStatusJournalLines)) excerpt = std::move(*lines);
  return NodeStatusResult{.systemd_state = std::move(state),
                          .ppp_interface = pppInterface(route.device),
                          .route_present_actual = route.present,
                          .journal_excerpt = std::move(excerpt)};
}

// A check is the same read as a status request and changes nothing on the host.
base::Result<NodeStatusResult> SystemNodeExecutor::RunNodeCheck(const Ctx& ctx,
                                                                const RunNodeCheckPayload& p) {
  return GetNodeStatus(ctx, p);
}

base::Result<NodeLogsResult> SystemNodeExecutor::GetNodeLogs(const Ctx& ctx,
                                                             const GetNodeLogsPayload& p) {
  RETURN_IF_ERROR(validateNodeMutationPayload(p.node_id, p.unit_name));
  // An out-of-range limit falls back to the default instead of being clamped: 200 stays 200, but
  // 201 and 0 both become 50.
  std::int64_t limit = p.limit >= 1 && p.limit <= kMaxLogLines ? p.limit : kDefaultLogLines;
  ASSIGN_OR_RETURN(std::vector<std::string> lines, readJournal(ctx, p.unit_name, limit));
  return NodeLogsResult{.node_id = p.node_id,
                        .unit_name = p.unit_name,
                        .source = p.source.empty() ? std::string(kDefaultLogSource) : p.source,
                        .lines = std::move(lines)};
}

base::Result<NodeStatusResult> SystemNodeExecutor::ControlNodeService(
    const Ctx& ctx, const NodeServiceActionPayload& p) {
  RETURN_IF_ERROR(validateNodeMutationPayload(p.node_id, p.unit_name));
  std::string action = base::TrimSpaceCopy(p.action);
  // The match is exact after trimming, so " start " passes and "Start" is refused. This list also
  // keeps other systemctl verbs from being run through the payload.
  if (action != "start" && action != "stop" && action != "restart") {
    return base::Fail("unsupported node service action: " + p.action);
  }
  // Stop takes the plain path, because a missing tunnel client does not explain a failed stop, and
  // a unit left "failed" by one is reported as a status.
  if (action == "stop") {
    RETURN_IF_ERROR(systemctl(ctx, {action, p.unit_name}));
    return GetNodeStatus(ctx, GetNodeStatusPayload{.node_id = p.node_id, .unit_name = p.unit_name});
  }
  RETURN_IF_ERROR(systemctlStart(ctx, {action, p.unit_name}));
  return statusAfterStart(ctx, p.node_id, p.unit_name);
}

// Validation comes before the first write, so refused input leaves the disk untouched. After that
// the files are written one by one, and a failure keeps those already written. systemd does not
// notice the new unit file by itself: the caller must run daemon-reload next.
base::Status SystemNodeExecutor::writeManagedFiles(const std::string& node_id,
                                                   const std::string& unit_name,
                                                   const std::string& unit_render,
                                                   const NodeRoute& route,
                                                   const std::string& monitor_config_render) {
  RETURN_IF_ERROR(validateNodeFiles(node_id, unit_name, unit_render, route));
  for (const std::string* dir :
       {&cfg_.SystemdUnitsDir, &cfg_.MonitorConfigDir, &cfg_.ManagedStateDir}) {
    if (auto st = makeDirs(*dir, 0755); !st) return base::Wrap("create dir " + *dir, st.error());
  }
  const std::string path = unitPath(unit_name);
  std::string text = unit_render;
  if (auto existing = readFile(path)) {
    // An existing unit file is merged with the new render instead of being replaced outright. Any
    // read error other than "not there" stops the call, since going on would overwrite content
    // that was never merged.
    text = mergeUnitRender(*existing, unit_render, route);
  } else if (!base::Is(existing.error(), ErrNotExist)) {
    return base::Wrap("read existing unit file", existing.error());
  }
  // The unit file is written with owner-only mode because it holds the node's password, which
  // ListNodes reads back from it; the other two files are readable by all.
  if (auto st = writeFileInPlace(path, text, 0600); !st) {
    return base::Wrap("write unit file", st.error());
  }
  // An empty monitor render leaves an existing monitor file as it is; it does not delete it.
  if (!monitor_config_render.empty()) {
    if (auto st = writeFileInPlace(monitorConfigPath(node_id), monitor_config_render, 0644); !st) {
      return base::Wrap("write monitor config", st.error());
    }
  }
  // Subnet first, gateway second, one to a line: readRouteState goes by position.
  std::string state = route.remote_subnet + "\n" + route.remote_gateway + "\n";
  if (auto st = writeFileInPlace(routeStatePath(node_id), state, 0644); !st) {
    return base::Wrap("write route state", st.error());
  }
  return base::Ok();
}

base::Result<NodeStatusResult> SystemNodeExecutor::CreateNode(const Ctx& ctx,
                                                              const CreateNodePayload& p) {
  RETURN_IF_ERROR(
      writeManagedFiles(p.node_id, p.unit_name, p.unit_render, p.route, p.monitor_config_render));
  RETURN_IF_ERROR(daemonReload(ctx));
  RETURN_IF_ERROR(systemctlStart(ctx, {"enable", "--now", p.unit_name}));
  return statusAfterStart(ctx, p.node_id, p.unit_name);
}

base::Result<NodeStatusResult> SystemNodeExecutor::UpdateNode(const Ctx& ctx,
                                                              const UpdateNodePayload& p) {
  // Everything that could refuse the new files is checked before the old ones go.
  RETURN_IF_ERROR(validateNodeFiles(p.node_id, p.unit_name, p.unit_render, p.route));
  const std::string previous_id = base::TrimSpaceCopy(p.previous_node_id);
  const std::string previous_unit = base::TrimSpaceCopy(p.previous_unit_name);
  const bool rename = (!previous_id.empty() && previous_id != p.node_id) ||
                      (!previous_unit.empty() && previous_unit != p.unit_name);
  if (rename) {
    if (!previous_id.empty() && !isNodeID(p.previous_node_id)) {
      return base::Fail("invalid previous_node_id");
    }
    if (!previous_unit.empty() && !isUnitName(p.previous_unit_name)) {
      return base::Fail("invalid previous_unit_name");
    }
    if (!previous_unit.empty()) {
      (void)systemctl(ctx, {"disable", "--now", p.previous_unit_name});  // a gone unit is fine
      if (auto st = removeFile(unitPath(p.previous_unit_name)); !st) {
        return base::Wrap("remove previous unit file", st.error());
      }
    }
    if (!previous_id.empty()) {
      if (auto st = removeFile(monitorConfigPath(p.previous_node_id)); !st) {
        return base::Wrap("remove previous monitor file", st.error());
      }
      if (auto st = removeFile(routeStatePath(p.previous_node_id)); !st) {
        return base::Wrap("remove previous route state file", st.error());
      }
    }
  }
  RETURN_IF_ERROR(
      writeManagedFiles(p.node_id, p.unit_name, p.unit_render, p.route, p.monitor_config_render));
  RETURN_IF_ERROR(daemonReload(ctx));
  if (rename) {
    RETURN_IF_ERROR(systemctlStart(ctx, {"enable", "--now", p.unit_name}));
  } else {
    RETURN_IF_ERROR(systemctlStart(ctx, {"restart", p.unit_name}));
    RETURN_IF_ERROR(systemctl(ctx, {"enable", p.unit_name}));
  }
  return statusAfterStart(ctx, p.node_id, p.unit_name);
}

base::Result<NodeStatusResult> SystemNodeExecutor::DeleteNode(const Ctx& ctx,
                                                              const DeleteNodePayload& p) {
  RETURN_IF_ERROR(validateNodeMutationPayload(p.node_id, p.unit_name));
  (void)systemctl(ctx, {"disable", "--now", p.unit_name});  // a unit that is gone is fine
  if (auto st = removeFile(unitPath(p.unit_name)); !st) {
    return base::Wrap("remove unit file", st.error());
  }
  if (auto st = removeFile(monitorConfigPath(p.node_id)); !st) {
    return base::Wrap("remove monitor file", st.error());
  }
  if (auto st = removeFile(routeStatePath(p.node_id)); !st) {
    return base::Wrap("remove route state file", st.error());
  }
  RETURN_IF_ERROR(daemonReload(ctx));
  return NodeStatusResult{.systemd_state = "inactive",
                          .journal_excerpt = {"node deleted via system executor"}};
}

}  // namespace agent
