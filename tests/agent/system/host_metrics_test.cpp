// Host metrics from trees of the test's own standing for /proc and /sys/class/net, with a clock
// the test moves: the processor share, memory, disk, and interface rates between two requests.
#include "agent/system/host_metrics.h"

#include "base/json_codec.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The share is the part of the elapsed total that was not idle, rounded to one decimal. In the
// first case 10000 - 8766 = 1234 busy ticks of 10000 are 12.34 %, reported as 12.3. A sample pair
// that would divide by zero or give a negative share yields 0.
TEST(HostMetricsMathTest, ProcessorShare) {
  struct Case {
    CPUSample first, second;
    double want;
  } cases[] = {
      {{0, 0}, {10000, 8766}, 12.3},  // 12.34 %
      {{0, 0}, {10000, 8764}, 12.4},  // 12.36 %
      {{500, 100}, {500, 100}, 0},    // no time passed
      {{0, 0}, {100, 200}, 0},        // more idle than total: nothing can be said
      {{100, 50}, {1100, 50}, 100},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(cpuUsagePctBetween(c.first, c.second), c.want)
        << c.second.total << "/" << c.second.idle;
  }
  EXPECT_DOUBLE_EQ(roundToSingleDecimal(0.05), 0.1);
  // Halves go away from zero, in both directions: 2.25 becomes 2.3, where rounding to the even
  // digit would give 2.2.
  EXPECT_DOUBLE_EQ(roundToSingleDecimal(2.25), 2.3);
  EXPECT_DOUBLE_EQ(roundToSingleDecimal(-0.05), -0.1);
}

TEST(HostMetricsMathTest, Throughput) {
  base::Time t0 = base::Time::FromUnix(1000);
  IfaceCounterSample prev{.rx_bytes = 1000, .tx_bytes = 5000, .speed_mbps = 1000, .taken_at = t0};
  IfaceCounterSample cur = prev;
  // 12,500,000 bytes are 100,000,000 bits, which over one second is 100 Mbit/s, or 10 % of the
  // 1000 Mbit/s link.
  cur.rx_bytes += 12'500'000;
  cur.taken_at = t0.Add(1s);
  IfaceThroughput t = ifaceThroughputFromSamples(prev, cur);
  EXPECT_DOUBLE_EQ(t.rx, 100);
  EXPECT_DOUBLE_EQ(t.tx, 0);
  EXPECT_DOUBLE_EQ(t.total, 100);
  EXPECT_DOUBLE_EQ(t.utilization, 10);

  // A counter below its previous value has no meaningful difference, so all four figures become
  // zero for this pair of samples.
  IfaceCounterSample reset = cur;
  reset.rx_bytes = 10;  // the driver was reset
  t = ifaceThroughputFromSamples(prev, reset);
  EXPECT_DOUBLE_EQ(t.rx + t.tx + t.total + t.utilization, 0);
  // With no time between the samples the rate would be a division by zero, however many bytes were
  // counted.
  t = ifaceThroughputFromSamples(prev, IfaceCounterSample{.rx_bytes = 99999999, .taken_at = t0});
  EXPECT_DOUBLE_EQ(t.rx, 0);  // taken at the same time
  // A speed of 0 stands for an unknown link speed. The pair still has a receive rate, but no
  // utilization can be worked out from it.
  cur.speed_mbps = 0;
  EXPECT_DOUBLE_EQ(ifaceThroughputFromSamples(prev, cur).utilization, 0);
}

TEST(HostMetricsMathTest, WhichInterfacesAreReported) {
  // The last name shows that blanks around a name do not change the decision.
  for (const char* name : {"eth0", "wlan0", "ppp0", "tun0", "wg0", "tap3", " enp3s0 "}) {
    EXPECT_TRUE(shouldCollectHostInterfaceMetric(name)) << name;
  }
  // Loopback, container and bridge interfaces are left out, and so is an empty name.
  for (const char* name : {"", "lo", "docker0", "veth1a2b", "br0", "br-1f2e", "bridge0"}) {
    EXPECT_FALSE(shouldCollectHostInterfaceMetric(name)) << name;
  }
}

// Builds a small /proc and /sys/class/net under a temporary directory and points a HostMetrics at
// them. Tests rewrite the counter files and move the clock between requests, so the elapsed time
// in a rate is exact and does not depend on how fast the test runs. The processor window is 1 ms
// to keep requests short.
class HostMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hostkeep-metrics-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    Write("proc/stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\n");
    // Used memory is the total less MemAvailable, 4000 - 1000 = 3000 kB. The small MemFree is
    // there to catch a mix-up: it would give 3990 kB.
    Write("proc/meminfo", "MemTotal:        4000 kB\nMemFree: 10 kB\nMemAvailable:    1000 kB\n");
    fs::create_directories(dir_ / "net");
    clock_ = std::make_shared<base::FixedClock>(base::Time::FromUnix(1'800'000'000));
    metrics_ = std::make_unique<HostMetrics>(
        HostMetrics::Paths{.proc_dir = (dir_ / "proc").string(),
                           .sys_class_net_dir = (dir_ / "net").string(),
                           .state_dir = (dir_ / "state").string()},
        clock_, 1ms);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::trunc) << text;
  }
  // Writes both counters, because an interface with just one of them is not reported.
  void Counters(const std::string& iface, std::uint64_t rx, std::uint64_t tx) {
    Write("net/" + iface + "/statistics/rx_bytes", std::to_string(rx) + "\n");
    Write("net/" + iface + "/statistics/tx_bytes", std::to_string(tx) + "\n");
  }
  // Returns the interfaces by name for easy lookup and keeps their reported order in names_, which
  // the map would hide by sorting. After a failed request the map is empty and names_ still holds
  // the previous order.
  std::map<std::string, protocol::HostInterfaceMetric> Request() {
    auto r = metrics_->GetHostMetrics(base::Context::Background());
    EXPECT_TRUE(r) << r.error().Text();
    std::map<std::string, protocol::HostInterfaceMetric> by_name;
    if (!r) return by_name;
    names_.clear();
    for (const auto& m : r->interfaces) {
      names_.push_back(m.name);
      by_name[m.name] = m;
    }
    return by_name;
  }

  fs::path dir_;
  std::shared_ptr<base::FixedClock> clock_;
  std::unique_ptr<HostMetrics> metrics_;
  std::vector<std::string> names_;
};

TEST_F(HostMetricsTest, RatesBetweenTwoRequests) {
  for (const char* iface : {"lo", "docker0", "veth1a2b", "br0", "wlan0", "ppp0", "tun0", "wg0"}) {
    Counters(iface, 1, 1);
  }
  Counters("eth0", 5000, 7000);
  Write("net/eth0/speed", "1000\n");
  Write("net/eth0/statistics/rx_dropped", "3\n");
  Write("net/eth0/statistics/tx_dropped", "4\n");
  Write("net/wlan0/speed", "-1\n");
  Write("net/eth9/statistics/rx_bytes", "1\n");  // no tx_bytes: left out

  auto first = Request();
  EXPECT_EQ(names_, (std::vector<std::string>{"eth0", "ppp0", "tun0", "wg0", "wlan0"}));
  EXPECT_DOUBLE_EQ(first["eth0"].rx_mbps, 0);
  EXPECT_DOUBLE_EQ(first["eth0"].utilization_pct, 0);
  EXPECT_EQ(first["eth0"].speed_mbps, 1000);
  EXPECT_EQ(first["eth0"].rx_dropped, 3u);
  EXPECT_EQ(first["eth0"].tx_dropped, 4u);
  EXPECT_EQ(first["eth0"].rx_bytes, 5000u);  // the counters themselves, from the first request
  EXPECT_EQ(first["eth0"].tx_bytes, 7000u);
  EXPECT_EQ(first["wlan0"].speed_mbps, 0);
  // The counters themselves go along, for the controller's traffic history.
  EXPECT_EQ(first["eth0"].rx_bytes, 5000u);
  EXPECT_EQ(first["eth0"].tx_bytes, 7000u);
  EXPECT_EQ(base::json::Encode(first["ppp0"]),
            R"({"name":"ppp0","rx_mbps":0,"tx_mbps":0,"total_mbps":0,"rx_bytes":1,"tx_bytes":1})");

  Counters("eth0", 5000 + 12'500'000, 7000);
  Counters("eth1", 1, 1);  // new since the previous request
  clock_->Set(clock_->Now().Add(1s));
  auto second = Request();
  EXPECT_DOUBLE_EQ(second["eth0"].rx_mbps, 100);
  EXPECT_DOUBLE_EQ(second["eth0"].tx_mbps, 0);
  EXPECT_DOUBLE_EQ(second["eth0"].total_mbps, 100);
  EXPECT_DOUBLE_EQ(second["eth0"].utilization_pct, 10);
  EXPECT_EQ(second["eth0"].rx_bytes, 5000u + 12'500'000u);
  EXPECT_DOUBLE_EQ(second["eth1"].rx_mbps + second["eth1"].total_mbps, 0);

  Counters("eth0", 10, 10);  // the counters went down: zero once
  clock_->Set(clock_->Now().Add(1s));
  EXPECT_DOUBLE_EQ(Request()["eth0"].total_mbps, 0);
  Counters("eth0", 10 + 2'500'000, 10 + 1'250'000);
  clock_->Set(clock_->Now().Add(2s));
  auto fourth = Request();
  EXPECT_DOUBLE_EQ(fourth["eth0"].rx_mbps, 10);
  EXPECT_DOUBLE_EQ(fourth["eth0"].tx_mbps, 5);
  EXPECT_DOUBLE_EQ(fourth["eth0"].total_mbps, 15);
  EXPECT_DOUBLE_EQ(fourth["eth0"].utilization_pct, 1);
}

TEST_F(HostMetricsTest, ProcessorMemoryAndDisk) {
  auto r = metrics_->GetHostMetrics(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->cpu_usage_pct, 0);  // the fake counters do not move
  EXPECT_EQ(r->memory_used_bytes, 3000u * 1024);
  EXPECT_EQ(r->memory_total_bytes, 4000u * 1024);
  // The state directory does not exist: the disk figures are those of "/".
  EXPECT_EQ(metrics_->hostMetricsDiskPath(), "/");
  struct statfs root {};
  ASSERT_EQ(::statfs("/", &root), 0);
  // The total is compared because it holds still, while the free space of "/" may change between
  // the two calls.
  EXPECT_EQ(r->disk_total_bytes, std::uint64_t(root.f_bsize) * root.f_blocks);
  fs::create_directories(dir_ / "state");
  // The path is chosen anew on each call: once the state directory exists, the same object reports
  // it instead of "/".
  EXPECT_EQ(metrics_->hostMetricsDiskPath(), (dir_ / "state").string());
  EXPECT_TRUE(r->interfaces.empty());  // the interface directory is empty
}

// Each case spoils one of the two files and leaves the other readable, so the error can come from
// one place. A MemTotal of 0 is treated like a missing one.
TEST_F(HostMetricsTest, ReadingErrors) {
  struct Case {
    const char* stat;
    const char* meminfo;
    const char* error;  // "" for none
  } cases[] = {
      {"cpu  1 2 3\n", "MemTotal: 1 kB\n", "unexpected /proc/stat format"},
      {"intr 1 2 3 4 5\n", "MemTotal: 1 kB\n", "unexpected /proc/stat format"},
      {"cpu 1 x 3 4 5\n", "MemTotal: 1 kB\n", "parse /proc/stat: invalid number \"x\""},
      {"cpu 1 2 3 4 5\n", "MemFree: 1 kB\n", "memtotal not found in /proc/meminfo"},
      {"cpu 1 2 3 4 5\n", "MemTotal: 0 kB\n", "memtotal not found in /proc/meminfo"},
  };
  for (const auto& c : cases) {
    Write("proc/stat", c.stat);
    Write("proc/meminfo", c.meminfo);
    auto r = metrics_->GetHostMetrics(base::Context::Background());
    ASSERT_FALSE(r) << c.stat;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  Write("proc/stat", "cpu 1 2 3 4\n");
  fs::remove(dir_ / "proc" / "stat");
  auto missing = metrics_->GetHostMetrics(base::Context::Background());
  ASSERT_FALSE(missing);
  // The message names /proc/stat although the file read lies in the test's directory. The system's
  // own wording after the prefix is not checked.
  EXPECT_TRUE(missing.error().Text().starts_with("open /proc/stat: ")) << missing.error().Text();
}

// Without MemAvailable, or with more of it than the total, all memory counts as used. In the last
// case MemTotal ends at 4000 and the unreadable lines are skipped, so the 1 kB read earlier still
// stands: 4000 - 1 = 3999.
TEST_F(HostMetricsTest, MemoryEdges) {
  struct Case {
    const char* meminfo;
    std::uint64_t used_kb, total_kb;
  } cases[] = {
      {"MemTotal: 4000 kB\n", 4000, 4000},                         // no MemAvailable
      {"MemTotal: 4000 kB\nMemAvailable: 9000 kB\n", 4000, 4000},  // more than total
      {"MemTotal: 10 kB\nMemAvailable: 1 kB\nMemTotal: 4000 kB\nbad\nMemAvailable: x kB\n", 3999,
       4000},  // later lines win
  };
  for (const auto& c : cases) {
    Write("proc/meminfo", c.meminfo);
    auto mem = metrics_->readMemoryUsageBytes();
    ASSERT_TRUE(mem) << c.meminfo;
    EXPECT_EQ(mem->used, c.used_kb * 1024) << c.meminfo;
    EXPECT_EQ(mem->total, c.total_kb * 1024) << c.meminfo;
  }
}

TEST_F(HostMetricsTest, AnEndedRequestStopsTheProcessorWindow) {
  // The window is an hour, so a wait that ignored the context would hang the test instead of
  // passing late.
  HostMetrics slow(
      {.proc_dir = (dir_ / "proc").string(), .sys_class_net_dir = (dir_ / "net").string()}, clock_,
      1h);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto r = slow.GetHostMetrics(ctx);
  // Joined before the assertions, since a failed ASSERT leaves the function and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
}

// Eight threads make 25 reads each over the same 20 interfaces, so they read and replace the same
// stored samples at once. Every read must still list all 20.
TEST_F(HostMetricsTest, ConcurrentRequestsShareTheSampleCacheSafely) {
  for (int i = 0; i < 20; ++i) Counters("eth" + std::to_string(i), 1000, 1000);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = metrics_->readHostInterfaceMetrics();
        if (!r || r->size() != 20) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// Uses the default kernel paths and passes no clock. The figures depend on the machine, so they
// are checked against bounds and not against values.
TEST(HostMetricsOnThisHostTest, ReadsTheRealKernelFiles) {
  HostMetrics real({.state_dir = fs::temp_directory_path().string()}, nullptr, 50ms);
  auto r = real.GetHostMetrics(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GT(r->memory_total_bytes, 0u);
  EXPECT_LE(r->memory_used_bytes, r->memory_total_bytes);
  EXPECT_GT(r->disk_total_bytes, 0u);
  EXPECT_GE(r->cpu_usage_pct, 0);
  EXPECT_LE(r->cpu_usage_pct, 100);
  for (const auto& m : r->interfaces) EXPECT_NE(m.name, "lo");
}

}  // namespace
}  // namespace agent
