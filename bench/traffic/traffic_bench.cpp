// traffic_bench: the traffic sampler's cost at 10,000 nodes and the history's steady-state file
// size at 1,000 nodes, each line with its goal and whether it was met. Run on demand from a
// release build:
//   build/release/bin/traffic_bench
//
// Cost: a store holds 10,000 nodes, each healthy on its own PPP interface; an agent server in
// this process answers get-host-metrics with those 10,000 interfaces (and the uplink), every
// counter a little higher at each call, over the agent's Unix socket and the controller's agent
// client. The sampler then takes 30 samples, a minute apart on its clock; its thread's CPU for
// each (the store read, the agent call's client side and decoding, the write transaction) is its
// cost. At one sample a minute, the goal is at most 1 % of one core: 600 ms of CPU a sample.
// Then, for context, what the console's two reads of the history take over what was sampled.
//
// Size: a store of 1,000 nodes is filled with every slot the tiers keep (48 hours of 5-minute
// slots, 90 days of hourly, 2 years of daily, each node busy in every one), slot after slot as
// sampling fills them, and then sampled every 5 minutes of its clock for two more days: the
// 5-minute tier turns over whole, each sample rewrites the slots now filling, and the chunks
// that expire are dropped. What the pages in use take after each half day is the steady state;
// the file itself grows in steps (doubling, at most 64 MiB at a time) and reuses freed pages.
// The machine is shared: read the figures with what else ran at the time.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/memory_executor.h"
#include "agent/server/command_server.h"
#include "base/allocator.h"
#include "base/log.h"
#include "domain/node_aggregate.h"
#include "domain/values.h"
#include "hostlink/agent_client.h"
#include "storage/engine/db.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"
#include "usecase/traffic/query_service.h"
#include "usecase/traffic/sampler.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kCostNodes = 10000;
constexpr int kSizeNodes = 1000;
constexpr int kSamples = 30;
constexpr double kSampleSeconds = 60;
const base::Time kStart = base::Time::FromUnix(1773187200);  // 2026-03-11T00:00:00Z

void line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("%-44s %-40s goal %-18s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
              met ? "met" : "NOT MET");
  std::fflush(stdout);
}

void info(const std::string& what, const std::string& figure) {
  std::printf("%-44s %s\n", what.c_str(), figure.c_str());
  std::fflush(stdout);
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double threadCPU() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Node i's bytes a second: from 10 kB/s to about 10 MB/s, spread over the nodes.
std::uint64_t rateOf(int i) { return 10'000ULL << (i % 10); }

// The memory executor, but get-host-metrics answers `nodes` PPP interfaces and the uplink, their
// counters a minute's worth higher at each call.
class ManyInterfaces final : public agent::AccessExecutor {
 public:
  ManyInterfaces(std::shared_ptr<agent::MemoryExecutor> memory, int nodes)
      : memory_(std::move(memory)), nodes_(nodes) {}

  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx) override {
    ASSIGN_OR_RETURN(protocol::HostMetricsResult m, memory_->GetHostMetrics(ctx));
    const std::uint64_t minute = calls_++;
    m.interfaces.reserve(m.interfaces.size() + nodes_);
    for (int i = 0; i < nodes_; ++i) {
      const std::uint64_t bytes = rateOf(i) * 60 * minute;
      m.interfaces.push_back({.name = "ppp" + std::to_string(i),
                              .rx_mbps = 1.5,
                              .tx_mbps = 0.5,
                              .total_mbps = 2,
                              .rx_bytes = bytes,
                              .tx_bytes = bytes / 4});
    }
    return m;
  }
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const protocol::ApplyNetworkAccessPayload& p) override {
    return memory_->ApplyNetworkAccess(ctx, p);
  }
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& ctx) override {
    return memory_->ListNetworkInterfaces(ctx);
  }
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& ctx) override {
    return memory_->ListDefaultRouteInterfaces(ctx);
  }
  base::Result<List<protocol::ListeningSocket>> ListListeningPorts(const Ctx& ctx) override {
    return memory_->ListListeningPorts(ctx);
  }

 private:
  std::shared_ptr<agent::MemoryExecutor> memory_;
  int nodes_;
  std::atomic<std::uint64_t> calls_{0};
};

// `n` nodes, each healthy on its own interface, in a few transactions.
bool seedNodes(repository::Store& store, int n) {
  auto ctx = base::Context::Background();
  for (int first = 0; first < n; first += 1000) {
    auto st = store.Update(ctx, [&](repository::Tx& tx) -> base::Status {
      for (int i = first; i < std::min(n, first + 1000); ++i) {
        const std::string code = "t" + std::to_string(i);
        domain::NodeAggregate a = domain::NodeAggregate::Create(
            {.Code = code, .DisplayName = code, .Host = "vpn" + std::to_string(i) + ".example.net"},
            code, kStart);
        a.runtime->EffectiveStatus = std::string(domain::kStatusHealthy);
        a.runtime->PPPInterface = "ppp" + std::to_string(i);
        RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, nullptr, a));
      }
      return base::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "seed: %s\n", st.error().Text().c_str());
      return false;
    }
  }
  return true;
}

double mib(const fs::path& p) { return static_cast<double>(fs::file_size(p)) / (1 << 20); }

// An agent server on a socket in `dir`, in this process, until the object goes.
class InProcessAgent {
 public:
  InProcessAgent(const fs::path& dir, int interfaces) : socket_((dir / "agent.sock").string()) {
    auto memory = std::make_shared<agent::MemoryExecutor>();
    auto many = std::make_shared<ManyInterfaces>(memory, interfaces);
    server_ = agent::Server::New(std::make_shared<base::Logger>([](std::string_view) {}), socket_,
                                 agent::Executors{memory, memory, many, memory});
    ctx_ = base::Context::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { (void)server_->Run(ctx_); });
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~InProcessAgent() {
    ctx_->Cancel();
    thread_.join();
  }
  const std::string& Socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<agent::Server> server_;
  base::ContextPtr ctx_;
  std::thread thread_;
};

int cost(const fs::path& dir) {
  auto ctx = base::Context::Background();
  auto db = kvstore::DB::Open(ctx, (dir / "cost.db").string());
  if (!db) return std::fprintf(stderr, "open: %s\n", db.error().Text().c_str()), 1;
  auto store = std::make_shared<kvstore::Store>(**db);
  if (!seedNodes(*store, kCostNodes)) return 1;
  InProcessAgent agent(dir, kCostNodes);
  auto client = hostlink::AgentClient::New(agent.Socket());
  auto clock = std::make_shared<base::FixedClock>(kStart);
  usecase::traffic::Sampler sampler(store, client, clock, nullptr);

  std::vector<double> cpu_ms, wall_ms;
  std::size_t recorded = 0, calls = 0, writes = 0;
  for (int i = 0; i <= kSamples; ++i) {
    clock->Set(kStart.Add(std::chrono::seconds(static_cast<int>(kSampleSeconds) * i)));
    const double c0 = threadCPU();
    const auto t0 = Clock::now();
    if (auto st = sampler.Sample(ctx); !st) {
      std::fprintf(stderr, "sample: %s\n", st.error().Text().c_str());
      return 1;
    }
    const auto s = sampler.LastSample();
    if (i == 0) continue;  // the first sample only reads
    cpu_ms.push_back(1000 * (threadCPU() - c0));
    wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    recorded = std::max(recorded, s.recorded);
    calls += s.host_calls;
    writes += s.write_transactions;
  }
  info("nodes live, each on its own interface", std::to_string(kCostNodes));
  info("nodes recorded per sample", std::to_string(recorded));
  info("agent calls, write transactions per sample",
       fmt("%.0f, %.0f", static_cast<double>(calls) / kSamples,
           static_cast<double>(writes) / kSamples));
  info("sample wall time p50 / max",
       fmt("%.0f ms / %.0f ms", quantile(wall_ms, 0.5), quantile(wall_ms, 1)));
  double mean = 0;
  for (double ms : cpu_ms) mean += ms / static_cast<double>(cpu_ms.size());
  info("sampler thread CPU per sample p50 / max",
       fmt("%.0f ms / %.0f ms", quantile(cpu_ms, 0.5), quantile(cpu_ms, 1)));
  const double share = 100 * mean / 1000 / kSampleSeconds;
  line("sampler cost at 10,000 nodes, one a minute",
       fmt("%.3f %% of one core (%.0f ms a sample)", share, mean), "<= 1 %", share <= 1);

  // What the console asks of the history, over the half hour just sampled.
  usecase::traffic::QueryService query(store, clock);
  std::vector<double> top_ms, node_ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto top = query.Top(ctx, "24h", "10");
    auto t1 = Clock::now();
    auto one = query.NodeHistory(ctx, "sstp_t9", "24h");
    auto t2 = Clock::now();
    if (!top || !one || top->Nodes.size() != 10 || one->Points.empty()) {
      std::fprintf(stderr, "queries: no answer\n");
      return 1;
    }
    top_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    node_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  info("top 10 over 24 h of 10,000 nodes (median)", fmt("%.1f ms", quantile(top_ms, 0.5)));
  info("one node's 24 h (median)", fmt("%.2f ms", quantile(node_ms, 0.5)));
  return share <= 1 ? 0 : 2;
}

// Every slot the tiers keep at `now`, for `n` nodes, busy in each: one transaction per slot
// for all nodes, oldest first, so that each chunk grows slot by slot as the sampler grows it
// (a dense fill of whole chunks at once would pack the pages tighter than sampling ever does).
bool fillHistory(repository::Store& store, int n, const base::Time& now) {
  auto ctx = base::Context::Background();
  for (const domain::TrafficTier& tier : domain::kTrafficTiers) {
    const std::int64_t last = domain::TrafficSlotStart(tier, now.UnixSeconds());
    for (std::int64_t slot = last - tier.keep_seconds; slot <= last; slot += tier.slot_seconds) {
      std::vector<repository::TrafficAdd> adds;
      adds.reserve(n);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t bytes = rateOf(i) * static_cast<std::uint64_t>(tier.slot_seconds);
        adds.push_back({.node_id = "sstp_t" + std::to_string(i),
                        .slot_start = slot,
                        .rx_bytes = bytes,
                        .tx_bytes = bytes / 4});
      }
      auto st = store.Update(
          ctx, [&](repository::Tx& tx) { return tx.TrafficHistory().Add(ctx, tier, adds); });
      if (!st) {
        std::fprintf(stderr, "fill: %s\n", st.error().Text().c_str());
        return false;
      }
    }
  }
  return true;
}

// The store as the sampler sees it, whose file can be closed and opened again in between.
class ReopenedStore final : public repository::Store {
 public:
  explicit ReopenedStore(std::string path) : path_(std::move(path)) {}
  base::Status Open() {
    ASSIGN_OR_RETURN(db_, kvstore::DB::Open(base::Context::Background(), path_));
    store_ = std::make_unique<kvstore::Store>(*db_);
    return base::Ok();
  }
  void Close() {
    store_.reset();
    db_.reset();
  }
  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override {
    return store_->View(ctx, fn);
  }
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override {
    return store_->Update(ctx, fn);
  }

 private:
  std::string path_;
  std::unique_ptr<kvstore::DB> db_;
  std::unique_ptr<kvstore::Store> store_;
};

// The file's size, and what of it holds pages in use (up to the high-water mark, less the free
// pages), in MiB; the store is closed meanwhile.
struct FileSize {
  double file = 0, used = 0;
};
base::Result<FileSize> measure(ReopenedStore& store, const fs::path& path) {
  store.Close();
  FileSize out{.file = mib(path)};
  {
    ASSIGN_OR_RETURN(auto raw, engine::DB::Open(path.string(), {}));
    const engine::DB::Stats st = raw->GetStats();
    out.used = static_cast<double>((st.high_water - st.free_pages) * raw->PageSize()) / (1 << 20);
    RETURN_IF_ERROR(raw->Close());
  }
  RETURN_IF_ERROR(store.Open());
  return out;
}

int size(const fs::path& dir) {
  auto ctx = base::Context::Background();
  const fs::path path = dir / "size.db";
  auto store = std::make_shared<ReopenedStore>(path.string());
  if (auto st = store->Open(); !st)
    return std::fprintf(stderr, "open: %s\n", st.error().Text().c_str()), 1;
  if (!seedNodes(*store, kSizeNodes)) return 1;
  auto nodes_only = measure(*store, path);
  const base::Time now = kStart.Add(std::chrono::hours(24 * 800));
  if (!nodes_only || !fillHistory(*store, kSizeNodes, now)) return 1;
  auto filled = measure(*store, path);
  if (!filled) return 1;

  InProcessAgent agent(dir, kSizeNodes);
  auto client = hostlink::AgentClient::New(agent.Socket());
  auto clock = std::make_shared<base::FixedClock>(now);
  usecase::traffic::Sampler sampler(store, client, clock, nullptr);
  std::vector<FileSize> half_days;
  for (int i = 0; i <= 2 * 288; ++i) {
    clock->Set(now.Add(std::chrono::minutes(5 * i)));
    if (auto st = sampler.Sample(ctx); !st) {
      std::fprintf(stderr, "sample: %s\n", st.error().Text().c_str());
      return 1;
    }
    if (i % 144 == 0) {
      auto m = measure(*store, path);
      if (!m) return std::fprintf(stderr, "measure: %s\n", m.error().Text().c_str()), 1;
      half_days.push_back(*m);
    }
  }
  info("store with 1,000 nodes, no history", fmt("%.1f MiB in use", nodes_only->used));
  info("every slot kept, all nodes busy",
       fmt("%.1f MiB in use, file %.1f MiB", filled->used, filled->file));
  std::string used, file;
  for (const FileSize& m : half_days) {
    used += fmt("%.1f ", m.used);
    file += fmt("%.1f ", m.file);
  }
  info("then every half day of samples: in use", used + "MiB");
  info("                                 file", file + "MiB");
  const double history = half_days.back().used - nodes_only->used;
  double most = 0;
  for (const FileSize& m : half_days) most = std::max(most, m.used);
  // Bounded: two more days of samples, in which every 5-minute slot was dropped and written
  // anew, never take more than a tenth beyond what the full history took.
  const bool bounded = most <= filled->used * 1.1;
  line("traffic history at 1,000 nodes, steady state",
       fmt("%.1f MiB (%.0f KiB a node), at most %.1f", history, history * 1024 / kSizeNodes, most),
       "bounded", bounded);
  return bounded ? 0 : 2;
}

}  // namespace

int main() {
  base::KeepLargeBlocksInOneArena();
  fs::path dir = fs::temp_directory_path() / ("traffic-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = cost(dir);
  if (rc != 1) {
    const int s = size(dir);
    rc = std::max(rc, s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
