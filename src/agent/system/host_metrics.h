// Host metrics from the kernel's files: processor busy share over a fixed window inside the
// request (/proc/stat), memory (/proc/meminfo), the state directory's file system (statfs) and
// per-interface byte counters and throughput between two requests
// (/sys/class/net/<name>/statistics). No host tool is started.
//
// Thread safety: requests may run at once. The only shared state is the map of the previous
// request's interface samples, which is swapped whole under `metricsMu_` and never changed once
// in place; with two requests at once the later swap decides what the next request compares
// against. The first request after start reports zero rates.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/records.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace agent {

struct CPUSample {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle plus iowait
};

struct IfaceCounterSample {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
  std::int64_t speed_mbps = 0;
  base::Time taken_at;
};

struct IfaceThroughput {
  double rx = 0, tx = 0, total = 0, utilization = 0;
};

// Multiplies by 10, rounds halves away from zero, divides by 10.
double roundToSingleDecimal(double value);
// The busy share between two samples in percent, one decimal; 0 when nothing can be said.
double cpuUsagePctBetween(const CPUSample& first, const CPUSample& second);
// Rates in decimal megabits per second between two samples; all 0 when the counters went down
// or no time passed.
IfaceThroughput ifaceThroughputFromSamples(const IfaceCounterSample& previous,
                                           const IfaceCounterSample& current);
// Everything but the loopback, bridges ("br…") and container links ("veth…", "docker…").
bool shouldCollectHostInterfaceMetric(std::string_view name);

class HostMetrics {
 public:
  struct Paths {
    std::string proc_dir = "/proc";
    std::string sys_class_net_dir = "/sys/class/net";
    std::string state_dir;  // the file system measured; "/" when empty or missing
  };
  HostMetrics(Paths paths, std::shared_ptr<const base::Clock> clock,
              std::chrono::milliseconds cpu_interval);

  // Errors: "open /proc/stat: …", "unexpected /proc/stat format", "parse /proc/stat: …", the
  // context's error when it ends during the processor window, "open /proc/meminfo: …",
  // "memtotal not found in /proc/meminfo", "statfs <path>: …", "read /sys/class/net: …".
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const base::ContextPtr& ctx);

  base::Result<CPUSample> readCPUSample() const;
  base::Result<double> readCPUUsagePct(const base::ContextPtr& ctx) const;
  struct Usage {
    std::uint64_t used = 0, total = 0;
  };
  base::Result<Usage> readMemoryUsageBytes() const;
  std::string hostMetricsDiskPath() const;
  static base::Result<Usage> readDiskUsageBytes(const std::string& path);
  base::Result<std::vector<protocol::HostInterfaceMetric>> readHostInterfaceMetrics();

 private:
  using SampleMap = std::map<std::string, IfaceCounterSample>;
  bool readInterfaceCounterSample(const std::string& name, base::Time now,
                                  IfaceCounterSample& out) const;

  Paths paths_;
  std::shared_ptr<const base::Clock> clock_;
  std::chrono::milliseconds cpu_interval_;
  std::mutex metrics_mu_;
  std::shared_ptr<const SampleMap> iface_samples_;  // guarded by metricsMu_
};

}  // namespace agent
