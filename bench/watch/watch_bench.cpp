// watch_bench: the tunnel watch over 10,000 nodes, each line with its goal and whether it was
// met. Run on demand from a release build:
//   build/release/bin/watch_bench [directory of hostkeep and vpndeck]
//
// hostkeep's memory executor stands in for the host. vpndeck seeds its store from a discovery
// inventory of 10,000 running units, all in the monitor script (base interval 300 s), and is
// stopped; the same units are then created on the agent, so that every node is healthy. The
// watch then runs in this process on that store file and agent, scaled by 100 (300 s become 3 s),
// passing when it next has something to do as Watch::Run does, for 30 s. The DNS and TCP checks
// answer at once from a stand-in: the servers are made up, and a check's wait is the network's,
// not the watch's CPU. Figures:
//   - the watch's CPU over the window (this whole process, the check threads included), as a
//     share of one core; the pass thread's own CPU and hostkeep's beside it for context;
//   - a pass with nothing due, called between two passes that check;
//   - anonymous resident memory (the heap, stacks: what the watch holds) at its peak over the
//     window against the store and agent opened and the node list read once (what an idle
//     controller holds); the file-backed part beside it, which is mostly the store file's pages
//     that the runtime writes touch and the kernel takes back at will;
//   - the agent "list-nodes" calls of each pass.
// The machine is shared: read the figures with what else ran at the time.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/log.h"
#include "hostlink/agent_client.h"
#include "net/client.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"
#include "support/process.h"
#include "usecase/watch/watch.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNodes = 10000;
constexpr double kScale = 100;
constexpr std::chrono::seconds kWindow(30);

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One measured figure against its goal.
void line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("%-40s %-44s goal %-22s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
              met ? "met" : "NOT MET");
  std::fflush(stdout);
}

// A figure printed for context, without a goal of its own.
void info(const std::string& what, const std::string& figure) {
  std::printf("%-40s %s\n", what.c_str(), figure.c_str());
  std::fflush(stdout);
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// CPU seconds of this whole process, every thread.
// This process's resident memory in its two parts, from /proc/self/status.
struct Resident {
  long anon_kib = 0, file_kib = 0;
};
Resident resident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) r.anon_kib = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) r.file_kib = std::stol(line.substr(8));
  }
  return r;
}

double processCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// CPU seconds of the calling thread.
double threadCPU() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// CPU seconds of another process (utime + stime of /proc/<pid>/stat), -1 if unreadable.
double childCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the command: state is the 3rd of the line, utime the 14th, stime the 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every server resolves and accepts at once.
class InstantReachability final : public usecase::port::Reachability {
 public:
  base::Result<std::vector<std::string>> Resolve(const base::ContextPtr&,
                                                 const std::string&) override {
    return std::vector<std::string>{"192.0.2.1"};
  }
  base::Status Connect(const base::ContextPtr&, const std::string&, std::int64_t,
                       std::chrono::milliseconds) override {
    return base::Ok();
  }
};

// hostkeep on the memory executor and a store seeded with the nodes, which the agent runs.
class Stack {
 public:
  explicit Stack(const fs::path& bin) : bin_(bin) {
    dir_ = fs::temp_directory_path() / ("watch-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = (dir_ / "hostkeep.sock").string();
    agent_ = std::make_unique<testsupport::ChildProcess>(
        (bin_ / "hostkeep").string(),
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket_, "HOSTKEEP_EXECUTOR=memory"}, kDrop,
        (dir_ / "hostkeep.log").string());
  }

  ~Stack() {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(std::chrono::seconds(10));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // vpndeck seeds the store from the inventory on its first start; it is stopped once it answers.
  bool Seed() {
    std::ofstream inv(dir_ / "inventory.json");
    inv << "{\"services\":[";
    for (int i = 0; i < kNodes; ++i) {
      inv << (i ? "," : "") << "{\"service_name\":\"sstpWatch" << i << ".service\",\"host\":\"vpn"
          << i << ".example.net\",\"systemd_state\":\"active\",\"enabled_state\":\"enabled\","
          << "\"route_network\":\"10." << i / 250 << "." << i % 250 << ".0/24\",\"dns_ok\":true,"
          << "\"tcp443\":\"ok\",\"monitor_route_matches_unit\":true,"
          << "\"present_in_monitor_script\":true}";
    }
    inv << "]}";
    inv.close();
    const int port = testsupport::FreeLoopbackPort();
    testsupport::ChildProcess panel(
        (bin_ / "vpndeck").string(),
        {"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port), "VPNDECK_DB_PATH=" + DBPath(),
         "HOSTKEEP_SOCKET=" + socket_,
         "VPNDECK_DISCOVERY_JSON=" + (dir_ / "inventory.json").string()},
        kDrop, (dir_ / "vpndeck.log").string());
    net::Client client({.timeout = std::chrono::seconds(30)});
    net::Request healthz;
    healthz.method = "GET";
    healthz.target = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
      auto r = client.Do(base::Context::Background(), healthz);
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) std::fprintf(stderr, "vpndeck did not come up:\n%s\n", panel.Log().c_str());
    panel.Signal(SIGTERM);
    panel.Wait(std::chrono::seconds(15));
    return up;
  }

  std::string DBPath() const { return (dir_ / "panel.db").string(); }
  const std::string& Socket() const { return socket_; }
  pid_t AgentPID() const { return agent_->pid(); }

 private:
  inline static const std::vector<std::string> kDrop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
  fs::path bin_, dir_;
  std::string socket_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
};

// Creates every stored node's unit on the agent, as a host that runs them would report them.
bool makeLive(repository::Store& store, hostlink::AgentClient& agent) {
  auto ctx = base::Context::Background();
  std::vector<domain::NodeAggregate> nodes;
  auto read = store.View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(nodes, tx.NodeAggregates().List(ctx));
    return base::Ok();
  });
  if (!read) {
    std::fprintf(stderr, "read nodes: %s\n", read.error().Text().c_str());
    return false;
  }
  for (const domain::NodeAggregate& n : nodes) {
    auto r = agent.CreateNode(ctx, "bench",
                              {.NodeID = n.ID(),
                               .UnitName = n.service->SystemdUnitName,
                               .UnitRender = "[Unit]\n",
                               .RemoteSubnet = n.route ? n.route->RemoteSubnet : ""});
    if (!r) {
      std::fprintf(stderr, "create-node: %s\n", r.error().Text().c_str());
      return false;
    }
  }
  auto live = agent.ListNodes(ctx, "bench");
  return live && live->size() >= static_cast<std::size_t>(kNodes) &&
         nodes.size() >= static_cast<std::size_t>(kNodes);
}

}  // namespace

int main(int argc, char** argv) {
  base::KeepLargeBlocksInOneArena();  // as vpndeck does, before any thread starts
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path();

  Stack stack(bin);
  if (!stack.Seed()) return 1;
  auto ctx = base::Context::Background();
  auto opened = kvstore::DB::Open(ctx, stack.DBPath());
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().Text().c_str());
    return 1;
  }
  auto store = std::make_shared<kvstore::Store>(**opened);
  auto agent = hostlink::AgentClient::New(stack.Socket());
  if (!makeLive(*store, *agent)) return 1;
  info("nodes stored and live on the agent", std::to_string(kNodes));

  // What every pass that checks reads whole: the stored nodes and the agent's listing.
  std::vector<double> read_ms, list_ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    (void)store->View(ctx, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(auto nodes, tx.NodeAggregates().List(ctx));
      return base::Ok();
    });
    auto t1 = Clock::now();
    (void)agent->ListNodes(ctx, "bench");
    read_ms.push_back(millis(t1 - t0));
    list_ms.push_back(millis(Clock::now() - t1));
  }
  info("store read of the nodes (median)", fmt("%.1f ms", quantile(read_ms, 0.5)));
  info("agent list-nodes (median)", fmt("%.1f ms", quantile(list_ms, 0.5)));

  // The idle controller: store and agent open, the nodes read once.
  const Resident idle = resident();

  auto clock = std::make_shared<base::SystemClock>();
  auto logger = std::make_shared<base::Logger>(
      [](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
  usecase::watch::Watch watch(store, agent, agent, std::make_shared<InstantReachability>(), nullptr,
                              clock, logger, usecase::watch::WatchSettings{.scale = kScale});

  // Watch::Run's loop, with each pass measured.
  std::vector<double> check_ms, check_cpu_ms;
  std::size_t passes = 0, checked = 0, max_lists = 0, writes = 0, restarts = 0, events = 0;
  Resident peak = idle;
  const double cpu0 = processCPU(), thread0 = threadCPU(), agent0 = childCPU(stack.AgentPID());
  const auto start = Clock::now();
  while (Clock::now() - start < kWindow) {
    const auto t0 = Clock::now();
    const double c0 = threadCPU();
    if (auto st = watch.Pass(ctx); !st) {
      std::fprintf(stderr, "pass: %s\n", st.error().Text().c_str());
      return 1;
    }
    const usecase::watch::PassStats s = watch.LastPass();
    if (!s.idle) {
      ++passes;
      checked += s.due;
      max_lists = std::max(max_lists, s.list_nodes_calls);
      writes += s.runtime_writes;
      restarts += s.restarts_queued;
      events += s.events;
      if (s.due > 0) {
        check_ms.push_back(millis(Clock::now() - t0));
        check_cpu_ms.push_back(1000 * (threadCPU() - c0));
      }
    }
    const Resident now_resident = resident();
    peak.anon_kib = std::max(peak.anon_kib, now_resident.anon_kib);
    peak.file_kib = std::max(peak.file_kib, now_resident.file_kib);
    auto wait = watch.NextWake().Sub(clock->Now());
    wait = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(50),
                                                std::chrono::seconds(5));
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(wait, kWindow - (Clock::now() - start)));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processCPU() - cpu0, thread = threadCPU() - thread0;
  const double agent_cpu = childCPU(stack.AgentPID()) - agent0;

  // Passes with nothing due, between two that check.
  std::vector<double> idle_ms;
  if (auto st = watch.Pass(ctx); !st) return 1;
  for (int i = 0; i < 2000 && clock->Now() < watch.NextWake(); ++i) {
    const auto t0 = Clock::now();
    (void)watch.Pass(ctx);
    const double ms = millis(Clock::now() - t0);
    if (watch.LastPass().idle) idle_ms.push_back(ms);
  }

  info("window", fmt("%.1f s, scale %.0f (300 s interval -> 3 s)", wall, kScale));
  info("passes that read the nodes",
       fmt("%.0f; %.0f node checks (%.0f per node per 3 s)", static_cast<double>(passes),
           static_cast<double>(checked), checked * 3.0 / wall / kNodes));
  info("runtime writes, restarts, events",
       fmt("%.0f, %.0f, %.0f", static_cast<double>(writes), static_cast<double>(restarts),
           static_cast<double>(events)));
  info("pass with checks: wall p50 / max",
       fmt("%.1f ms / %.1f ms (%.0f passes)", quantile(check_ms, 0.5), quantile(check_ms, 1.0),
           static_cast<double>(check_ms.size())));
  info("pass with checks: pass thread CPU p50", fmt("%.1f ms", quantile(check_cpu_ms, 0.5)));
  const double share = 100 * cpu / wall;
  line("watch CPU, whole process", fmt("%.2f %% of one core (%.2f s CPU)", share, cpu), "<= 2 %",
       share <= 2);
  info("  of it the pass thread", fmt("%.2f %% of one core", 100 * thread / wall));
  info("  hostkeep beside it (list-nodes)", fmt("%.2f %% of one core", 100 * agent_cpu / wall));
  const double idle_p99 = quantile(idle_ms, 0.99);
  line("pass with nothing due",
       fmt("p50 %.3f ms p99 %.3f ms max %.3f ms", quantile(idle_ms, 0.5), idle_p99,
           quantile(idle_ms, 1.0)),
       "p99 <= 1 ms", !idle_ms.empty() && idle_p99 <= 1);
  const double growth = static_cast<double>(peak.anon_kib - idle.anon_kib) / 1024;
  line("RSS growth over the idle controller",
       fmt("%.1f MiB anonymous (idle %.1f MiB, peak %.1f MiB)", growth, idle.anon_kib / 1024.0,
           peak.anon_kib / 1024.0),
       "<= 5 MiB", growth <= 5);
  info("  file-backed beside it (store pages)",
       fmt("idle %.1f MiB, peak %.1f MiB", idle.file_kib / 1024.0, peak.file_kib / 1024.0));
  line("list-nodes calls per pass", fmt("at most %.0f", static_cast<double>(max_lists)), "<= 1",
       max_lists <= 1 && passes > 0);
  (void)(*opened)->Close();
  return 0;
}
