#include "agent/system/host_metrics.h"

#include <sys/statfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "agent/system/files.h"
#include "agent/system/host_interfaces.h"
#include "base/strings.h"

namespace agent {

using protocol::HostInterfaceMetric;
using protocol::HostMetricsResult;

namespace {

// Longest meminfo line accepted; a longer one fails the whole read instead of being skipped.
constexpr size_t kMaxMeminfoLine = 64 * 1024;

// Accepts the text only when all of it is a decimal number that fits: "12 kB", "-1", "" and an
// overflowing value return false. `out` may already hold the leading digits on failure ("12x"
// leaves 12), so callers must ignore it then.
bool parseUint64(std::string_view s, std::uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

base::Result<std::uint64_t> readUint64File(const std::string& path) {
  ASSIGN_OR_RETURN(std::string content, readFile(path));
  std::string_view text = base::TrimSpace(content);
  if (text.empty()) return base::Fail("empty value in " + path);
  std::uint64_t value = 0;
  if (!parseUint64(text, value)) {
    return base::Fail("invalid number " + base::Quote(text) + " in " + path);
  }
  return value;
}

std::string join(const std::string& dir, std::string_view a, std::string_view b = "") {
  std::filesystem::path p = std::filesystem::path(dir) / std::string(a);
  if (!b.empty()) p /= std::string(b);
  return p.string();
}

}  // namespace

double roundToSingleDecimal(double value) { return std::round(value * 10) / 10; }

// Example: total going from 1000 to 1200 and idle from 800 to 950 gives deltas of 200 and 150, so
// 50 / 200 is 25.0.
double cpuUsagePctBetween(const CPUSample& first, const CPUSample& second) {
  std::uint64_t total_delta = second.total - first.total;
  std::uint64_t idle_delta = second.idle - first.idle;
  // Guards the division, and also catches an idle counter that fell while the total rose: the
  // unsigned subtraction wraps to a huge delta, which is reported as 0 and not as a nonsense
  // share.
  if (total_delta == 0 || idle_delta > total_delta) return 0;
  return roundToSingleDecimal(static_cast<double>(total_delta - idle_delta) /
                              static_cast<double>(total_delta) * 100);
}

IfaceThroughput ifaceThroughputFromSamples(const IfaceCounterSample& previous,
                                           const IfaceCounterSample& current) {
  // The byte counters are unsigned, so a counter that restarted at zero would wrap into an
  // enormous rate. If either direction went down, both are discarded.
  if (current.taken_at <= previous.taken_at || current.rx_bytes < previous.rx_bytes ||
      current.tx_bytes < previous.tx_bytes) {
    return {};
  }
  double seconds = std::chrono::duration<double>(current.taken_at.Sub(previous.taken_at)).count();
  if (seconds <= 0) return {};
  IfaceThroughput t;
  // Bytes to decimal megabits: 12,500,000 bytes in 10 seconds is 100,000,000 bits, which gives
  // 10.0.
  t.rx = roundToSingleDecimal(static_cast<double>(current.rx_bytes - previous.rx_bytes) * 8 /
                              seconds / 1e6);
  t.tx = roundToSingleDecimal(static_cast<double>(current.tx_bytes - previous.tx_bytes) * 8 /
                              seconds / 1e6);
  // Adds the already rounded rates, so the total agrees with the two figures shown beside it: 0.14
  // and 0.14 give 0.1 + 0.1 = 0.2, not 0.3.
  t.total = roundToSingleDecimal(t.rx + t.tx);
  // Utilization compares the busier direction, not the sum, with the link speed: 400 in and 100
  // out on a 1000 Mbps link is 40.0. A speed of 0 means unknown and leaves utilization at 0.
  if (current.speed_mbps > 0) {
    t.utilization =
        roundToSingleDecimal(std::max(t.rx, t.tx) / static_cast<double>(current.speed_mbps) * 100);
  }
  return t;
}

bool shouldCollectHostInterfaceMetric(std::string_view raw) {
  std::string_view name = base::TrimSpace(raw);
  if (name.empty() || name == "lo") return false;
  std::string lower = base::AsciiLower(name);
  if (lower.starts_with("veth") || lower.starts_with("docker") || lower.starts_with("br-")) {
    return false;
  }
  // The physical-name test refuses ppp, tun and tap, so the loop below lets them back in. A name
  // such as "br0" passes the "br-" check above, fails this test, matches no prefix and is left
  // out.
  if (isPhysicalInterfaceName(name)) return true;
  for (std::string_view prefix : {"ppp", "tun", "tap", "wg"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// A null clock is replaced by the system clock, and the sample map starts empty but not null, so
// readHostInterfaceMetrics can search it on the first request without a check.
HostMetrics::HostMetrics(Paths paths, std::shared_ptr<const base::Clock> clock,
                         std::chrono::milliseconds cpu_interval)
    : paths_(std::move(paths)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      cpu_interval_(cpu_interval),
      iface_samples_(std::make_shared<const SampleMap>()) {}

base::Result<CPUSample> HostMetrics::readCPUSample() const {
  const std::string path = join(paths_.proc_dir, "stat");
  auto content = readFile(path);
  if (!content) {
    // Distinguish a file that cannot be opened from one that cannot be read.
    const std::string& text = content.error().Text();
    if (text.starts_with("read ")) return base::Wrap("read /proc/stat", content.error());
    return base::Wrap("open /proc/stat", content.error());
  }
  std::string_view first = *content;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl + 1);
  std::vector<std::string> words = base::Fields(first);
  // Needs the label and at least four numbers, because idle is the fourth. The exact match on
  // "cpu" takes the line for all processors together and refuses a per-processor one such as
  // "cpu0".
  if (words.size() <= 4 || words[0] != "cpu") return base::Fail("unexpected /proc/stat format");
  CPUSample s;
  // Example: "cpu 100 0 50 800 50" gives a total of 1000 and an idle of 850. A line without the
  // fifth number is still accepted; idle then has no iowait share.
  for (size_t i = 1; i < words.size(); ++i) {
    std::uint64_t n = 0;
    if (!parseUint64(words[i], n)) {
      return base::Fail("parse /proc/stat: invalid number " + base::Quote(words[i]));
    }
    s.total += n;
    if (i == 4 || i == 5) s.idle += n;  // idle, then iowait
  }
  return s;
}

base::Result<double> HostMetrics::readCPUUsagePct(const base::ContextPtr& ctx) const {
  ASSIGN_OR_RETURN(CPUSample first, readCPUSample());
  // Holds the calling thread for the sampling window; if the context ends first, its error is
  // returned and no second sample is taken.
  if (ctx->WaitFor(cpu_interval_)) return ctx->Err().error();
  ASSIGN_OR_RETURN(CPUSample second, readCPUSample());
  return cpuUsagePctBetween(first, second);
}

base::Result<HostMetrics::Usage> HostMetrics::readMemoryUsageBytes() const {
  auto content = readFile(join(paths_.proc_dir, "meminfo"));
  if (!content) {
    if (content.error().Text().starts_with("read ")) {
      return base::Wrap("scan /proc/meminfo", content.error());
    }
    return base::Wrap("open /proc/meminfo", content.error());
  }
  std::uint64_t total_kb = 0, available_kb = 0;
  for (const std::string& line : base::Split(*content, "\n")) {
    if (line.size() > kMaxMeminfoLine) {
      return base::Fail("scan /proc/meminfo: line too long");
    }
    std::vector<std::string> words = base::Fields(line);
    std::uint64_t value = 0;
    // Only the number after the label is parsed; the "kB" unit is a separate word and is accounted
    // for by the factor 1024 below. Lines without a plain number there are passed over.
    if (words.size() < 2 || !parseUint64(words[1], value)) continue;
    if (words[0] == "MemTotal:") total_kb = value;
    if (words[0] == "MemAvailable:") available_kb = value;
  }
  if (total_kb == 0) return base::Fail("memtotal not found in /proc/meminfo");
  // Keeps the subtraction below from wrapping. With availability at 0, here or because its line is
  // absent, all memory counts as used.
  if (available_kb > total_kb) available_kb = 0;
  return Usage{.used = (total_kb - available_kb) * 1024, .total = total_kb * 1024};
}

std::string HostMetrics::hostMetricsDiskPath() const {
  std::string dir = base::TrimSpaceCopy(paths_.state_dir);
  if (!dir.empty() && pathExists(dir)) return dir;
  return "/";
}

base::Result<HostMetrics::Usage> HostMetrics::readDiskUsageBytes(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return base::Wrap("statfs " + path, sysError(errno));
  }
  std::uint64_t block = static_cast<std::uint64_t>(st.f_bsize);
  std::uint64_t total = block * static_cast<std::uint64_t>(st.f_blocks);
  // f_bavail counts the blocks open to unprivileged users, so blocks reserved for root are
  // reported as used. With 4096-byte blocks, 1000 in total and 200 available, used is 3,276,800 of
  // 4,096,000 bytes.
  std::uint64_t available = block * static_cast<std::uint64_t>(st.f_bavail);
  if (available > total) available = 0;
  return Usage{.used = total - available, .total = total};
}

bool HostMetrics::readInterfaceCounterSample(const std::string& name, base::Time now,
                                             IfaceCounterSample& out) const {
  const std::string stats = join(paths_.sys_class_net_dir, name, "statistics");
  auto rx = readUint64File(join(stats, "rx_bytes"));
  auto tx = readUint64File(join(stats, "tx_bytes"));
  // Both byte counters are required, and `out` is untouched when either is unreadable. The drop
  // counters and speed below are optional and fall back to 0.
  if (!rx || !tx) return false;
  out.rx_bytes = *rx;
  out.tx_bytes = *tx;
  auto rx_dropped = readUint64File(join(stats, "rx_dropped"));
  auto tx_dropped = readUint64File(join(stats, "tx_dropped"));
  out.rx_dropped = rx_dropped ? *rx_dropped : 0;
  out.tx_dropped = tx_dropped ? *tx_dropped : 0;
  out.speed_mbps = 0;
  if (auto speed = readFile(join(paths_.sys_class_net_dir, name, "speed"))) {
    std::string_view text = base::TrimSpace(*speed);
    // Signed, because the kernel can report -1 for an unknown speed. That value, 0 or an
    // unreadable file leaves the speed at 0, which switches off the utilization figure.
    std::int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && n >= 1) out.speed_mbps = n;
  }
  out.taken_at = now;
  return true;
}

base::Result<std::vector<HostInterfaceMetric>> HostMetrics::readHostInterfaceMetrics() {
  auto entries = readDir(paths_.sys_class_net_dir);
  if (!entries) return base::Wrap("read /sys/class/net", entries.error());
  const base::Time now = clock_->Now();
  auto current = std::make_shared<SampleMap>();
  std::vector<HostInterfaceMetric> metrics;
  for (const DirEntry& e : *entries) {
    std::string name = base::TrimSpaceCopy(e.name);
    IfaceCounterSample sample;
    if (!shouldCollectHostInterfaceMetric(name) || !readInterfaceCounterSample(name, now, sample)) {
      continue;
    }
    metrics.push_back(HostInterfaceMetric{.name = name,
                                          .speed_mbps = sample.speed_mbps,
                                          .rx_dropped = sample.rx_dropped,
                                          .tx_dropped = sample.tx_dropped,
                                          .rx_bytes = sample.rx_bytes,
                                          .tx_bytes = sample.tx_bytes});
    (*current)[name] = sample;
  }
  std::shared_ptr<const SampleMap> previous;
  {
    std::lock_guard lock(metrics_mu_);
    previous = std::exchange(iface_samples_, current);
  }
  for (HostInterfaceMetric& m : metrics) {
    auto before = previous->find(m.name);
    if (before == previous->end()) continue;
    IfaceThroughput t = ifaceThroughputFromSamples(before->second, current->at(m.name));
    m.rx_mbps = t.rx;
    m.tx_mbps = t.tx;
    m.total_mbps = t.total;
    if (t.utilization > 0) m.utilization_pct = t.utilization;
  }
  std::sort(
      metrics.begin(), metrics.end(),
      [](const HostInterfaceMetric& a, const HostInterfaceMetric& b) { return a.name < b.name; });
  return metrics;
}

base::Result<HostMetricsResult> HostMetrics::GetHostMetrics(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(double cpu, readCPUUsagePct(ctx));
  ASSIGN_OR_RETURN(Usage memory, readMemoryUsageBytes());
  ASSIGN_OR_RETURN(Usage disk, readDiskUsageBytes(hostMetricsDiskPath()));
  // Runs last, so an error in the steps above leaves the stored samples in place for the next
  // request.
  ASSIGN_OR_RETURN(std::vector<HostInterfaceMetric> interfaces, readHostInterfaceMetrics());
  return HostMetricsResult{.cpu_usage_pct = cpu,
                           .memory_used_bytes = memory.used,
                           .memory_total_bytes = memory.total,
                           .disk_used_bytes = disk.used,
                           .disk_total_bytes = disk.total,
                           .interfaces = std::move(interfaces)};
}

}  // namespace agent
