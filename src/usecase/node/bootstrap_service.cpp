#include "usecase/node/bootstrap_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "domain/values.h"

namespace usecase::node {
namespace {

using base::json::F;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or std::nullopt when it does not exist.
base::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail("open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return base::Fail("read " + path + ": " + std::strerror(errno));
  return std::optional<std::string>(std::move(text));
}

struct SeededStatus {
  std::string_view Status, Code, Message;
};

// First match wins: an inactive unit, then the checks that the survey recorded.
SeededStatus statusOf(const discoveryService& d) {
  if (d.systemd_state != domain::kSystemdActive) {
    return {domain::kStatusInactive, domain::kErrServiceInactive, "systemd unit is not active"};
  }
  if (!d.dns_ok) {
    return {domain::kStatusDegraded, domain::kErrDNSUnresolved, "remote host does not resolve"};
  }
  if (d.tcp443 != "ok") {
    return {domain::kStatusDegraded, domain::kErrTCP443Unreachable, "tcp/443 is unreachable"};
  }
  if (!d.monitor_route_matches_unit) {
    return {domain::kStatusDegraded, domain::kErrRouteMismatch,
            "route observed by monitor does not match unit configuration"};
  }
  return {domain::kStatusHealthy, "", ""};
}

std::string_view stripUnitAffixes(std::string_view name) {
  if (name.ends_with(".service")) name.remove_suffix(std::string_view(".service").size());
  if (name.starts_with("sstp")) name.remove_prefix(4);
  return name;
}

// One listed unit's records, in the order the seeding writes them.
base::Status seed(const base::ContextPtr& ctx, repository::Tx& tx, const discoveryService& d,
                  const base::Time& now) {
  const discoveryAggregate a = mapDiscoveryService(d, now);
  auto wrap = [&](std::string_view what, const base::Status& st) -> base::Status {
    if (st) return st;
    return base::Wrap("save discovered " + std::string(what) + " " + d.service_name, st.error());
  };
  RETURN_IF_ERROR(wrap("node", tx.Nodes().Save(ctx, a.Node)));
  RETURN_IF_ERROR(wrap("node service", tx.NodeServices().Save(ctx, a.Service)));
  // The store keeps no route without a subnet (the subnet is its unique key): saving one would
  // fail the whole start-up over a unit that simply has no route, so none is saved.
  if (!a.Route.RemoteSubnet.empty()) {
    RETURN_IF_ERROR(wrap("node route", tx.NodeRoutes().Save(ctx, a.Route)));
  }
  RETURN_IF_ERROR(wrap("node runtime", tx.NodeRuntimeStates().Save(ctx, a.RuntimeState)));
  return wrap("monitor policy", tx.MonitorPolicies().Save(ctx, a.MonitorPolicy));
}

}  // namespace

const base::json::Fields<discoveryService>& discoveryService::JsonFields() {
  using D = discoveryService;
  static const base::json::Fields<D> f = {
      F("service_name", &D::service_name),
      F("host", &D::host),
      F("systemd_state", &D::systemd_state),
      F("enabled_state", &D::enabled_state),
      F("route_network", &D::route_network),
      F("route_gateway", &D::route_gateway),
      F("custom_route_command", &D::custom_route_command),
      F("kernel_ppp_dev", &D::kernel_ppp_dev),
      F("monitor_route_matches_unit", &D::monitor_route_matches_unit),
      F("present_in_monitor_script", &D::present_in_monitor_script),
      F("dns_ok", &D::dns_ok),
      F("tcp443", &D::tcp443),
  };
  return f;
}

const base::json::Fields<discoveryInventory>& discoveryInventory::JsonFields() {
  static const base::json::Fields<discoveryInventory> f = {
      F("services", &discoveryInventory::services),
  };
  return f;
}

std::string normalizeCode(std::string_view service_name) {
  std::string_view rest = stripUnitAffixes(service_name);
  while (rest.starts_with('_')) rest.remove_prefix(1);
  while (rest.ends_with('_')) rest.remove_suffix(1);
  std::string code(rest);
  for (char& c : code) {
    if (c == '-' || c == ' ') c = '_';
  }
  if (code.empty()) code = service_name;
  return "sstp_" + base::AsciiLower(code);
}

discoveryAggregate mapDiscoveryService(const discoveryService& d, const base::Time& now) {
  const std::string code = normalizeCode(d.service_name);
  const SeededStatus status = statusOf(d);
  discoveryAggregate a;

  domain::Node& n = a.Node;
  n.ID = code;
  n.Code = code;
  n.DisplayName = stripUnitAffixes(d.service_name);
  n.Host = d.host;
  n.SSTPPort = 443;
  n.Username = "admin";
  n.LifecycleStatus =
      d.enabled_state == domain::kStartupDisabled ? domain::kNodeDisabled : domain::kNodeActive;
  n.SourceOfTruthStatus = domain::kSourceImportedUnverified;
  n.Description = d.route_network;
  n.MonitorEnabled = d.present_in_monitor_script;
  n.NATEnabled = true;
  n.UIManaged = false;
  n.CreatedAt = n.UpdatedAt = now;
  n.Version = 1;

  domain::NodeService& s = a.Service;
  s.ID = code + std::string(domain::kServiceIDSuffix);
  s.NodeID = code;
  s.SystemdUnitName = d.service_name;
  s.DesiredState =
      d.systemd_state == domain::kSystemdActive ? domain::kDesiredRunning : domain::kDesiredStopped;
  s.StartupPolicy = d.enabled_state;
  s.UnitTemplateVersion = domain::kTemplateDiscovery;
  s.GenerationSource = domain::kGenDiscoveryImport;
  s.LastAppliedAt = now;
  s.CreatedAt = s.UpdatedAt = now;
  s.Version = 1;

  domain::NodeRoute& r = a.Route;
  r.ID = code + std::string(domain::kRouteIDSuffix);
  r.NodeID = code;
  r.RemoteSubnet = d.route_network;
  r.RemoteGateway = d.route_gateway;
  r.RouteApplyMode =
      d.custom_route_command ? domain::kRouteCustomScript : domain::kRouteServiceExecStartPost;
  r.RoutePresentExpected = !d.route_network.empty();
  r.ConflictsWithExisting = !d.monitor_route_matches_unit;
  r.CreatedAt = r.UpdatedAt = now;
  r.Version = 1;

  domain::NodeRuntimeState& rt = a.RuntimeState;
  rt.ID = code + std::string(domain::kRuntimeIDSuffix);
  rt.NodeID = code;
  rt.SystemdState = d.systemd_state;
  rt.EffectiveStatus = status.Status;
  rt.LastErrorCode = status.Code;
  rt.LastErrorMessage = status.Message;
  if (!d.kernel_ppp_dev.empty()) rt.PPPInterface = d.kernel_ppp_dev;
  rt.RoutePresentActual = d.monitor_route_matches_unit;
  rt.DNSResolves = d.dns_ok;
  rt.TCP443Reachable = d.tcp443 == "ok";
  rt.LastSeenAt = now;
  if (status.Status == domain::kStatusHealthy) rt.LastSuccessAt = now;
  rt.UpdatedAt = now;
  rt.Version = 1;

  domain::MonitorPolicy& m = a.MonitorPolicy;
  m.ID = code + std::string(domain::kMonitorIDSuffix);
  m.NodeID = code;
  m.Enabled = d.present_in_monitor_script;
  m.BaseIntervalSec = 300;
  m.FailureBackoff1Sec = 60;
  m.FailureBackoff2Sec = 300;
  m.FailureBackoff3Sec = 900;
  m.MaxRestartAttempts = 3;
  m.DNSCheckEnabled = m.TCPCheckEnabled = m.RouteCheckEnabled = true;
  m.CreatedAt = m.UpdatedAt = now;
  m.Version = 1;
  return a;
}

BootstrapService::BootstrapService(std::shared_ptr<repository::Store> store,
                                   std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

base::Status BootstrapService::SeedFromDiscoveryIfEmpty(const base::ContextPtr& ctx,
                                                        const std::string& path) {
  std::int64_t count = 0;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(count, tx.Nodes().Count(ctx));
    return base::Ok();
  }));
  if (count > 0 || path.empty()) return base::Ok();

  const std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  auto text = readIfExists(cleaned);
  if (!text) return base::Wrap("read discovery inventory", text.error());
  if (!text->has_value()) return base::Ok();

  auto inventory = base::json::Decode<discoveryInventory>(**text, base::json::Mode::kLenient);
  if (!inventory) return base::Wrap("decode discovery inventory", inventory.error());

  const base::Time now = clock_->Now();
  return store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    for (const discoveryService& d : inventory->services) RETURN_IF_ERROR(seed(ctx, tx, d, now));
    return base::Ok();
  });
}

}  // namespace usecase::node
