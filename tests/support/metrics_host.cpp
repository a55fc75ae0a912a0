#include "support/metrics_host.h"

namespace testsupport {
namespace {

base::Error notUsed() { return base::Error("not used by the metrics page"); }

}  // namespace

void MetricsHost::SetNodes(std::vector<domain::LiveNode> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}

void MetricsHost::SetMetrics(domain::HostMetrics metrics) {
  std::lock_guard lock(mu_);
  metrics_ = std::move(metrics);
}

void MetricsHost::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

base::Result<std::vector<domain::LiveNode>> MetricsHost::ListNodes(const usecase::port::Ctx&,
                                                                   const std::string&) {
  ++node_lists_;
  std::lock_guard lock(mu_);
  if (down_) return base::Fail("host unreachable");
  return nodes_;
}

base::Result<domain::HostMetrics> MetricsHost::GetHostMetrics(const usecase::port::Ctx&,
                                                              const std::string&) {
  ++metrics_reads_;
  std::lock_guard lock(mu_);
  if (down_) return base::Fail("host unreachable");
  return metrics_;
}

base::Result<usecase::port::AgentHealth> MetricsHost::Health(const usecase::port::Ctx&) {
  return base::Fail(notUsed());
}
base::Result<domain::NodeLogs> MetricsHost::GetNodeLogs(const usecase::port::Ctx&,
                                                        const std::string&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        std::int64_t) {
  return base::Fail(notUsed());
}
base::Result<domain::NodeUnitStatus> MetricsHost::RunNodeCheck(const usecase::port::Ctx&,
                                                               const std::string&,
                                                               const std::string&,
                                                               const std::string&) {
  return base::Fail(notUsed());
}
base::Result<domain::NodeUnitStatus> MetricsHost::ControlNodeService(const usecase::port::Ctx&,
                                                                     const std::string&,
                                                                     const std::string&,
                                                                     const std::string&,
                                                                     const std::string&) {
  return base::Fail(notUsed());
}
base::Result<domain::NodeUnitStatus> MetricsHost::CreateNode(const usecase::port::Ctx&,
                                                             const std::string&,
                                                             const domain::NodeUnitChange&) {
  return base::Fail(notUsed());
}
base::Result<domain::NodeUnitStatus> MetricsHost::UpdateNode(const usecase::port::Ctx&,
                                                             const std::string&,
                                                             const domain::NodeUnitChange&) {
  return base::Fail(notUsed());
}
base::Result<domain::NodeUnitStatus> MetricsHost::DeleteNode(const usecase::port::Ctx&,
                                                             const std::string&, const std::string&,
                                                             const std::string&) {
  return base::Fail(notUsed());
}

void FillLiveNodes(MetricsHost& host, int count) {
  std::vector<domain::LiveNode> nodes;
  domain::HostMetrics metrics{.CPUUsagePct = 12.5,
                              .MemoryUsedBytes = 1 << 30,
                              .MemoryTotalBytes = 4ull << 30,
                              .DiskUsedBytes = 7ull << 30,
                              .DiskTotalBytes = 20ull << 30};
  metrics.Interfaces.push_back({.Name = "eth0", .RxBytes = 123456789, .TxBytes = 987654321});
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    nodes.push_back(
        {.NodeID = "sstp_n" + n,
         .UnitName = "sstpN" + n + ".service",
         .SystemdState = "active",
         .RemoteSubnet = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24",
         .PPPInterface = "ppp" + n,
         .RoutePresentActual = true});
    metrics.Interfaces.push_back({.Name = "ppp" + n,
                                  .RxBytes = 1000ull * static_cast<unsigned>(i),
                                  .TxBytes = 2000ull * static_cast<unsigned>(i)});
  }
  host.SetNodes(std::move(nodes));
  host.SetMetrics(std::move(metrics));
}

}  // namespace testsupport
