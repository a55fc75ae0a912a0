#include "usecase/metrics/scrape_service.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/concurrently.h"
#include "domain/values.h"
#include "telemetry/text_format.h"
#include "usecase/metrics/node_facts.h"
#include "version/version.h"

namespace usecase::metrics {
namespace {

using telemetry::AppendFamilyHeader;
using telemetry::AppendLabelValue;
using telemetry::AppendSample;
using telemetry::AppendValue;
using telemetry::LabelSet;

constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kCounter = "counter";

double seconds(const base::Time& t) { return static_cast<double>(t.UnixNano()) / 1e9; }

// One node's labels as `node_id="…",code="…"`, without braces, so that a series can add its own.
std::string nodeLabels(const NodeFacts& n) {
  std::string out = "node_id=\"";
  AppendLabelValue(out, n.id);
  out += "\",code=\"";
  AppendLabelValue(out, n.code);
  out += '"';
  return out;
}

struct Counters {
  std::uint64_t rx = 0, tx = 0;
};

class PageWriter {
 public:
  explicit PageWriter(std::string& out) : out_(out) {}

  // One family with a series for each node that has a value: `value(i)` gives the i-th row's,
  // or nullopt for none.
  template <class Value>
  void perNode(std::string_view name, std::string_view type, std::string_view help,
               const std::vector<std::string>& labels, Value value) {
    AppendFamilyHeader(out_, name, type, help);
    for (size_t i = 0; i < labels.size(); ++i) {
      auto v = value(i);
      if (!v) continue;
      out_ += name;
      out_ += '{';
      out_ += labels[i];
      out_ += "} ";
      AppendValue(out_, *v);
      out_ += '\n';
    }
  }

  template <class V>
  void single(std::string_view name, std::string_view type, std::string_view help, V value) {
    AppendFamilyHeader(out_, name, type, help);
    AppendSample(out_, name, "", value);
  }

 private:
  std::string& out_;
};

void writeNodes(std::string& out, const std::vector<NodeFacts>& nodes,
                const std::map<std::string, Counters, std::less<>>& by_interface,
                const std::map<std::string, std::uint64_t, std::less<>>& restarts) {
  std::vector<std::string> labels;
  labels.reserve(nodes.size());
  for (const NodeFacts& n : nodes) labels.push_back(nodeLabels(n));
  PageWriter page(out);
  auto counters = [&](size_t i) -> const Counters* {
    if (nodes[i].ppp_interface.empty()) return nullptr;
    auto found = by_interface.find(nodes[i].ppp_interface);
    return found == by_interface.end() ? nullptr : &found->second;
  };

  page.perNode("vpndeck_node_up", kGauge, "1 when the node's effective status is healthy, else 0.",
               labels, [&](size_t i) {
                 return std::optional<std::uint64_t>(nodes[i].status == domain::kStatusHealthy);
               });
  AppendFamilyHeader(out, "vpndeck_node_status", kGauge,
                     "The node's effective status: 1 for the one it is in, 0 for the others.");
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (std::string_view status : kNodeStatuses) {
      out += "vpndeck_node_status{";
      out += labels[i];
      out += ",status=\"";
      out += status;
      out += "\"} ";
      out += status == nodes[i].status ? '1' : '0';
      out += '\n';
    }
  }
  page.perNode("vpndeck_node_route_present", kGauge,
               "1 when the route to the node's remote subnet is on the host, else 0.", labels,
               [&](size_t i) { return std::optional<std::uint64_t>(nodes[i].route_present); });
  page.perNode("vpndeck_node_receive_bytes_total", kCounter,
               "Bytes received on the node's ppp interface since the interface came up.", labels,
               [&](size_t i) -> std::optional<std::uint64_t> {
                 const Counters* c = counters(i);
                 return c ? std::optional(c->rx) : std::nullopt;
               });
  page.perNode("vpndeck_node_transmit_bytes_total", kCounter,
               "Bytes sent on the node's ppp interface since the interface came up.", labels,
               [&](size_t i) -> std::optional<std::uint64_t> {
                 const Counters* c = counters(i);
                 return c ? std::optional(c->tx) : std::nullopt;
               });
  page.perNode("vpndeck_node_restarts_total", kCounter,
               "Restarts the tunnel watch has queued for the node since vpndeck started.", labels,
               [&](size_t i) {
                 auto found = restarts.find(nodes[i].id);
                 return std::optional<std::uint64_t>(found == restarts.end() ? 0 : found->second);
               });
  page.perNode("vpndeck_node_last_success_timestamp_seconds", kGauge,
               "When the node was last seen healthy, in seconds since the Unix epoch.", labels,
               [&](size_t i) -> std::optional<double> {
                 const auto& t = nodes[i].last_success;
                 return t && !t->IsZero() ? std::optional(seconds(*t)) : std::nullopt;
               });
}

void writeHost(std::string& out, const domain::HostMetrics& m) {
  PageWriter page(out);
  page.single("vpndeck_host_cpu_usage_ratio", kGauge,
              "Share of the host's processor time that was busy, over the agent's last window.",
              m.CPUUsagePct / 100);
  page.single("vpndeck_host_memory_used_bytes", kGauge, "Memory in use on the host.",
              m.MemoryUsedBytes);
  page.single("vpndeck_host_memory_total_bytes", kGauge, "The host's memory.", m.MemoryTotalBytes);
  page.single("vpndeck_host_disk_used_bytes", kGauge,
              "Space used on the file system of the agent's state directory.", m.DiskUsedBytes);
  page.single("vpndeck_host_disk_total_bytes", kGauge,
              "Size of the file system of the agent's state directory.", m.DiskTotalBytes);
  std::set<std::string_view> seen;
  std::vector<std::pair<std::string, const domain::HostInterfaceMetric*>> counted;
  for (const domain::HostInterfaceMetric& i : m.Interfaces) {
    if (i.RxBytes && i.TxBytes && seen.insert(i.Name).second) {
      counted.emplace_back(LabelSet({{"interface", i.Name}}), &i);
    }
  }
  AppendFamilyHeader(out, "vpndeck_host_network_receive_bytes_total", kCounter,
                     "Bytes received on the host's interface since it came up.");
  for (const auto& [labels, i] : counted) {
    AppendSample(out, "vpndeck_host_network_receive_bytes_total", labels, *i->RxBytes);
  }
  AppendFamilyHeader(out, "vpndeck_host_network_transmit_bytes_total", kCounter,
                     "Bytes sent on the host's interface since it came up.");
  for (const auto& [labels, i] : counted) {
    AppendSample(out, "vpndeck_host_network_transmit_bytes_total", labels, *i->TxBytes);
  }
}

void writeProcess(std::string& out, const telemetry::ProcessStats& p) {
  PageWriter page(out);
  page.single("process_resident_memory_bytes", kGauge, "Resident memory size in bytes.",
              p.resident_bytes);
  page.single("process_open_fds", kGauge, "Number of open file descriptors.", p.open_fds);
  page.single("process_max_fds", kGauge, "Maximum number of open file descriptors.", p.max_fds);
  page.single("process_start_time_seconds", kGauge,
              "Start time of the process since the Unix epoch in seconds.", p.start_time_seconds);
  page.single("process_cpu_seconds_total", kCounter, "Total user and system CPU time in seconds.",
              p.cpu_seconds);
}

}  // namespace

ScrapeService::ScrapeService(ScrapeSources sources) : src_(std::move(sources)) {
  if (!src_.process) src_.process = [] { return telemetry::ReadProcessStats(); };
  if (!src_.clock) src_.clock = std::make_shared<base::SystemClock>();
}

void ScrapeService::ForgetKept() {
  std::shared_ptr<const Stored> kept;
  std::lock_guard lock(kept_mu_);
  kept.swap(kept_);
}

base::Result<std::shared_ptr<const ScrapeService::Stored>> ScrapeService::readStored(
    const base::ContextPtr& ctx) {
  std::shared_ptr<const Stored> out;
  RETURN_IF_ERROR(src_.store->View(ctx, [&](repository::Tx& tx) -> base::Status {
    const std::uint64_t version = tx.Version();
    {
      std::lock_guard lock(kept_mu_);
      if (kept_ && kept_->version == version) {
        out = kept_;
        return base::Ok();
      }
    }
    auto read = std::make_shared<Stored>();
    read->version = version;
    ASSIGN_OR_RETURN(read->nodes, tx.NodeAggregates().List(ctx));
    ASSIGN_OR_RETURN(read->pending_jobs, tx.Jobs().CountWithStatus(ctx, domain::kJobPending));
    out = read;
    std::lock_guard lock(kept_mu_);
    // A scrape that read an older snapshot than the one kept leaves the newer one in place.
    if (!kept_ || version > kept_->version) kept_ = out;
    return base::Ok();
  }));
  return out;
}

base::Result<std::string> ScrapeService::Scrape(const base::ContextPtr& ctx) {
  using Live = base::Result<std::vector<domain::LiveNode>>;
  using Host = base::Result<domain::HostMetrics>;
  auto [stored, live, host] =
      base::Concurrently([&] { return readStored(ctx); },
                         [&]() -> Live {
                           if (!src_.nodes) return base::Fail(base::Error("no agent"));
                           return src_.nodes->ListNodes(ctx, "metrics-live-nodes");
                         },
                         [&]() -> Host {
                           if (!src_.host) return base::Fail(base::Error("no agent"));
                           return src_.host->GetHostMetrics(ctx, "metrics-host");
                         });
  if (!stored) return base::Fail(stored.error());

  const std::vector<domain::LiveNode> no_live;
  const std::vector<NodeFacts> nodes =
      JoinNodeFacts((*stored)->nodes, live ? *live : no_live, src_.clock->Now());
  std::map<std::string, Counters, std::less<>> by_interface;
  if (host) {
    for (const domain::HostInterfaceMetric& i : host->Interfaces) {
      if (i.RxBytes && i.TxBytes)
        by_interface.try_emplace(i.Name, Counters{*i.RxBytes, *i.TxBytes});
    }
  }
  const auto restarts = src_.restarts ? src_.restarts->RestartsQueued()
                                      : std::map<std::string, std::uint64_t, std::less<>>{};

  std::string out;
  // About 1.2 KiB per node, and a few KiB of everything else.
  out.reserve(nodes.size() * 1280 + (16 << 10));
  writeNodes(out, nodes, by_interface, restarts);
  PageWriter page(out);
  page.single("vpndeck_jobs_pending", kGauge, "Jobs waiting for the dispatcher.",
              static_cast<std::uint64_t>((*stored)->pending_jobs));
  page.single("vpndeck_agent_up", kGauge,
              "1 when the agent answered this scrape's node list, else 0.",
              static_cast<std::uint64_t>(live.has_value()));
  if (src_.store_file) {
    const StoreFile f = src_.store_file();
    page.single("vpndeck_store_file_size_bytes", kGauge, "Size of the store file.", f.file_bytes);
    page.single("vpndeck_store_free_pages", kGauge,
                "Pages of the store file that are free for reuse.", f.free_pages);
  }
  if (host) writeHost(out, *host);
  if (auto p = src_.process(); p) writeProcess(out, *p);
  AppendFamilyHeader(out, "vpndeck_build_info", kGauge,
                     "Always 1; the labels name the build of vpndeck that answers.");
  AppendSample(
      out, "vpndeck_build_info",
      LabelSet(
          {{"version", version::Version}, {"commit", version::Commit}, {"date", version::Date}}),
      std::uint64_t{1});
  if (src_.registry) src_.registry->WriteText(out);
  return out;
}

}  // namespace usecase::metrics
