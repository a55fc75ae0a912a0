// agent_bench: list-nodes commands per second through the controller's agent client against a
// hostkeep process, for both executors side by side:
//   memory  the simulating executor holding 100 nodes;
//   system  the host-acting executor over 100 unit files, with doubles of systemctl and
//           journalctl on its PATH (every listing starts one `systemctl show` double and one
//           real `ip route show`).
// With 1, 8 and 64 concurrent callers (1 and 8 for the system executor): p50/p99 latency, and
// hostkeep's resident memory idle and at its peak under load, with the system executor's
// figures as ratios of the memory executor's.
//
// Then the host-acting executor's listing alone, in this process, at 100, 1,000 and 10,000
// units served by the doubles with a 5 ms delay on every tool run (a real tool's start): p50 of
// list-nodes and the tool runs per listing, the batched reads beside the per-unit questions
// (those at 100 units only: they take a run per question); and hostkeep itself listing 1,000
// and 10,000 such units through the agent client, with its resident memory before, at the peak
// and after; and the systemd reloads of 40 create-node commands sent one at a time and eight at
// a time, as the dispatcher sends back-to-back node changes. Run on demand:
//   build/release/bin/agent_bench [path/to/hostkeep]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/system/node_executor.h"
#include "hostlink/agent_client.h"
#include "support/host_doubles.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNodes = 100;
constexpr long kIdleGoalKiB = 6 * 1024;

struct Level {
  int callers = 0;
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  bool failed = false;
};

struct Figures {
  std::string name;
  long idle_kib = -1;
  long peak_kib = -1;
  std::vector<Level> levels;
};

// Runs list-nodes from `callers` threads for a few seconds while sampling the agent's memory.
// Each caller has a client of its own, as separate controllers would: one client lets only a
// bounded number of reads wait at once, and the flood is meant to reach the agent.
Level measure(const std::string& socket, pid_t pid, int callers, long& peak) {
  const auto run_for = std::chrono::seconds(3);
  auto ctx = base::Context::Background();
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto client = hostlink::AgentClient::New(socket, std::chrono::seconds(120));
      while (Clock::now() - start < run_for) {
        auto t0 = Clock::now();
        auto nodes = client->ListNodes(ctx, "bench");
        auto t1 = Clock::now();
        if (!nodes || nodes->size() != kNodes) {
          if (!nodes) std::fprintf(stderr, "list-nodes: %s\n", nodes.error().Text().c_str());
          failed = true;
          return;
        }
        latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, testsupport::ResidentKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  sampler.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Level level{.callers = callers};
  if (failed || all.empty()) {
    level.failed = true;
    return level;
  }
  level.per_second = static_cast<double>(all.size()) / secs;
  level.p50_ms = all[all.size() / 2];
  level.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return level;
}

// Starts hostkeep with `env`, lets `fill` give it 100 nodes, and measures it.
Figures run(const std::string& name, const std::string& bin, const fs::path& dir,
            std::vector<std::string> env, const std::vector<int>& levels,
            const std::function<bool(hostlink::AgentClient&)>& fill) {
  Figures f{.name = name};
  std::string socket = (dir / (name + ".sock")).string();
  env.push_back("HOSTKEEP_SOCKET=" + socket);
  testsupport::ChildProcess agent(bin, env, {"HOSTKEEP_", "PATH=", "TOOL_DOUBLES_DIR="},
                                  (dir / (name + ".log")).string());
  if (!agent.Started()) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return f;
  }
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto client = hostlink::AgentClient::New(socket, std::chrono::seconds(120));
  if (!fill(*client)) return f;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.idle_kib = testsupport::ResidentKiB(agent.pid());
  f.peak_kib = f.idle_kib;
  for (int callers : levels) f.levels.push_back(measure(socket, agent.pid(), callers, f.peak_kib));
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
  return f;
}

void print(const Figures& f) {
  std::printf("\n%s executor\n%-10s %12s %10s %10s\n", f.name.c_str(), "callers", "commands/s",
              "p50_ms", "p99_ms");
  for (const Level& l : f.levels) {
    if (l.failed) {
      std::printf("%-10d failed\n", l.callers);
    } else {
      std::printf("%-10d %12.0f %10.3f %10.3f\n", l.callers, l.per_second, l.p50_ms, l.p99_ms);
    }
  }
  std::printf("hostkeep_rss_idle_kib %ld (goal <= %ld: %s)\nhostkeep_rss_peak_under_load_kib %ld\n",
              f.idle_kib, kIdleGoalKiB,
              f.idle_kib >= 0 && f.idle_kib <= kIdleGoalKiB ? "met" : "missed", f.peak_kib);
}

std::string unitFile(int i, const std::string& subnet) {
  return "[Unit]\nDescription=bench " + std::to_string(i) +
         "\n[Service]\nExecStart=/usr/sbin/sstpc --user u" + std::to_string(i) +
         " --password p --tls-ext vpn" + std::to_string(i) + ".example noauth\n" +
         "ExecStartPost=/usr/sbin/ip route add " + subnet +
         " via 10.255.0.1\n[Install]\nWantedBy=multi-user.target\n";
}

std::string unitFile(int i) { return unitFile(i, "10." + std::to_string(i) + ".0.0/24"); }

// Passes every run on and counts it; with `batched_fail`, the batched reads of a listing fail
// without running (and uncounted), so that the listing asks unit by unit.
class CountingRunner final : public agent::CommandRunner {
 public:
  explicit CountingRunner(bool batched_fail) : batched_fail_(batched_fail) {}
  agent::CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                           const std::vector<std::string>& args) override {
    const bool batched = (name == "systemctl" && !args.empty() && args[0] == "show") ||
                         (name == "ip" && args == std::vector<std::string>{"route", "show"});
    if (batched_fail_ && batched) return {"", base::Error("left out")};
    ++runs;
    return inner_.Run(ctx, name, args);
  }
  agent::CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                                const std::string& name,
                                const std::vector<std::string>& args) override {
    ++runs;
    return inner_.RunInput(ctx, input, name, args);
  }
  std::atomic<long> runs{0};

 private:
  bool batched_fail_;
  agent::ExecRunner inner_;
};

// `units` unit files under root/units, served by `doubles` (every seventh failed) with the main
// table routing every other subnet through a ppp device, each tool run taking 5 ms.
void serveHost(const fs::path& root, int units, testsupport::HostDoubles& doubles) {
  doubles.SetCallDelay(std::chrono::milliseconds(5));
  std::vector<testsupport::HostDoubles::Unit> served;
  std::string table = "default via 192.0.2.1 dev eth0 \n";
  fs::create_directories(root / "units");
  for (int i = 0; i < units; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sstpScale%05d.service", i);
    std::string subnet = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
    std::ofstream(root / "units" / name) << unitFile(i, subnet);
    served.push_back({name, i % 7 == 0 ? "failed" : "active", "enabled"});
    if (i % 2 == 0) table += subnet + " via 10.255.0.1 dev ppp" + std::to_string(i) + " \n";
  }
  doubles.ServeUnits(served);
  doubles.ServeRoutes(table);
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// list-nodes of the host-acting executor over `units` served units: p50 and runs per listing.
void listingAtScale(const fs::path& dir, int units, int listings, bool per_unit) {
  fs::path root = dir / ("scale-" + std::to_string(units) + (per_unit ? "-per-unit" : ""));
  testsupport::HostDoubles doubles((root / "doubles").string());
  doubles.InstallInProcess();
  serveHost(root, units, doubles);
  auto runner = std::make_shared<CountingRunner>(per_unit);
  agent::SystemNodeExecutor nodes(
      agent::SystemExecutorConfig{.SystemdUnitsDir = (root / "units").string(),
                                  .MonitorConfigDir = (root / "monitor").string(),
                                  .ManagedStateDir = (root / "state").string()},
      runner);
  std::vector<double> ms;
  long runs = 0;
  for (int l = 0; l < listings; ++l) {
    runner->runs = 0;
    auto t0 = Clock::now();
    auto list = nodes.ListNodes(base::Context::Background());
    auto t1 = Clock::now();
    if (!list || !list->has_value() || (*list)->size() != static_cast<size_t>(units)) {
      std::printf("%-8d %-9s failed: %s\n", units, per_unit ? "per-unit" : "batched",
                  list ? "wrong count" : list.error().Text().c_str());
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    runs = runner->runs;
  }
  std::printf("%-8d %-9s %10.1f %10ld %9d\n", units, per_unit ? "per-unit" : "batched",
              medianOf(ms), runs, listings);
  fs::remove_all(root);
}

// hostkeep itself on the host-acting executor over `units` served units, listed through the
// agent client: p50, and its resident memory idle before, at its peak during, and idle after.
void hostkeepAtScale(const std::string& bin, const fs::path& dir, int units, int listings) {
  constexpr long kPeakGoalKiB = 32 * 1024, kAfterGoalKiB = 8 * 1024;
  fs::path root = dir / ("hostkeep-" + std::to_string(units));
  testsupport::HostDoubles doubles((root / "doubles").string());
  serveHost(root, units, doubles);
  std::vector<std::string> env = doubles.Env();
  std::string socket = (root / "agent.sock").string();
  env.push_back("HOSTKEEP_SOCKET=" + socket);
  env.push_back("HOSTKEEP_SYSTEMD_UNITS_DIR=" + (root / "units").string());
  env.push_back("HOSTKEEP_MONITOR_DIR=" + (root / "monitor").string());
  env.push_back("HOSTKEEP_STATE_DIR=" + (root / "state").string());
  testsupport::ChildProcess agent(bin, env, {"HOSTKEEP_", "PATH=", "TOOL_DOUBLES_DIR="},
                                  (root / "hostkeep.log").string());
  if (!agent.Started() || !testsupport::WaitForUnixSocket(socket, std::chrono::seconds(5))) {
    std::printf("%-8d hostkeep did not start\n", units);
    return;
  }
  auto client = hostlink::AgentClient::New(socket, std::chrono::seconds(15));
  auto ctx = base::Context::Background();
  const long before = testsupport::ResidentKiB(agent.pid());
  long peak = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, testsupport::ResidentKiB(agent.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<double> ms;
  std::string failure;
  for (int l = 0; l < listings && failure.empty(); ++l) {
    auto t0 = Clock::now();
    auto list = client->ListNodes(ctx, "bench");
    auto t1 = Clock::now();
    if (!list)
      failure = list.error().Text();
    else if (list->size() != static_cast<size_t>(units))
      failure = "wrong count";
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = testsupport::ResidentKiB(agent.pid());
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
  if (!failure.empty()) {
    std::printf("%-8d failed: %s\n", units, failure.c_str());
    return;
  }
  std::printf("%-8d %10.1f %14ld %14ld %14ld  (peak goal <= %ld: %s; after goal <= %ld: %s)\n",
              units, medianOf(ms), before, peak, after, kPeakGoalKiB,
              peak <= kPeakGoalKiB ? "met" : "missed", kAfterGoalKiB,
              after <= kAfterGoalKiB ? "met" : "missed");
  fs::remove_all(root);
}

// `creates` create-node commands to hostkeep on the host-acting executor, `at_once` at a time
// (one: one job after another; eight: the dispatcher's back-to-back node changes), with every
// tool run taking 5 ms: the time and the systemd reloads the doubles counted.
void reloadsForCreates(const std::string& bin, const fs::path& dir, int creates, int at_once) {
  fs::path root = dir / ("creates-" + std::to_string(at_once));
  testsupport::HostDoubles doubles((root / "doubles").string());
  doubles.SetCallDelay(std::chrono::milliseconds(5));
  std::vector<testsupport::HostDoubles::Unit> served;
  for (int i = 0; i < creates; ++i) {
    served.push_back({"sstpNew" + std::to_string(i) + ".service", "active", "enabled"});
  }
  doubles.ServeUnits(served);
  std::vector<std::string> env = doubles.Env();
  std::string socket = (root / "agent.sock").string();
  env.push_back("HOSTKEEP_SOCKET=" + socket);
  env.push_back("HOSTKEEP_SYSTEMD_UNITS_DIR=" + (root / "units").string());
  env.push_back("HOSTKEEP_MONITOR_DIR=" + (root / "monitor").string());
  env.push_back("HOSTKEEP_STATE_DIR=" + (root / "state").string());
  testsupport::ChildProcess agent(bin, env, {"HOSTKEEP_", "PATH=", "TOOL_DOUBLES_DIR="},
                                  (root / "hostkeep.log").string());
  if (!agent.Started() || !testsupport::WaitForUnixSocket(socket, std::chrono::seconds(5))) {
    std::printf("%-8d hostkeep did not start\n", at_once);
    return;
  }
  auto client = hostlink::AgentClient::New(socket);
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < at_once; ++s) {
      senders.emplace_back([&] {
        for (int i = next++; i < creates; i = next++) {
          auto r = client->CreateNode(base::Context::Background(), "bench",
                                      {.NodeID = "sstp_new_" + std::to_string(i),
                                       .UnitName = served[static_cast<size_t>(i)].name,
                                       .UnitRender = unitFile(i),
                                       .RemoteSubnet = "10." + std::to_string(i) + ".0.0/24"});
          if (!r) ++failed;
        }
      });
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
  auto calls = doubles.CallLines("systemctl");
  const long reloads = std::count(calls.begin(), calls.end(), "systemctl daemon-reload");
  std::printf("%-8d %10d %10.0f %10ld %8d\n", at_once, creates, ms, reloads, failed.load());
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path() / "hostkeep").string();
  fs::path dir = fs::temp_directory_path() / ("agent-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto ctx = base::Context::Background();

  Figures memory =
      run("memory", bin, dir, {"HOSTKEEP_EXECUTOR=memory"}, {1, 8, 64},
          [&](hostlink::AgentClient& client) {
            for (int i = 0; i < kNodes; ++i) {
              auto r = client.CreateNode(ctx, "bench",
                                         {.NodeID = "sstp_bench_" + std::to_string(i),
                                          .UnitName = "sstpBench" + std::to_string(i) + ".service",
                                          .UnitRender = "[Unit]\n",
                                          .RemoteSubnet = "10." + std::to_string(i) + ".0.0/24"});
              if (!r) {
                std::fprintf(stderr, "create-node: %s\n", r.error().Text().c_str());
                return false;
              }
            }
            return true;
          });

  testsupport::HostDoubles doubles((dir / "doubles").string());
  std::vector<testsupport::HostDoubles::Unit> served;
  fs::create_directories(dir / "units");
  for (int i = 0; i < kNodes; ++i) {
    std::string name = "sstpBench" + std::to_string(i) + ".service";
    std::ofstream(dir / "units" / name) << unitFile(i);
    served.push_back({name, "active", "enabled"});
  }
  doubles.ServeUnits(served);
  std::vector<std::string> env = doubles.Env();
  env.push_back("HOSTKEEP_SYSTEMD_UNITS_DIR=" + (dir / "units").string());
  env.push_back("HOSTKEEP_MONITOR_DIR=" + (dir / "monitor").string());
  env.push_back("HOSTKEEP_STATE_DIR=" + (dir / "state").string());
  Figures system =
      run("system", bin, dir, env, {1, 8}, [](hostlink::AgentClient&) { return true; });

  print(memory);
  print(system);
  std::printf("\nsystem/memory: idle rss %.2f, peak rss %.2f",
              static_cast<double>(system.idle_kib) / static_cast<double>(memory.idle_kib),
              static_cast<double>(system.peak_kib) / static_cast<double>(memory.peak_kib));
  for (size_t i = 0; i < system.levels.size() && i < memory.levels.size(); ++i) {
    if (system.levels[i].failed || memory.levels[i].failed) continue;
    std::printf(", commands/s at %d callers %.4f", system.levels[i].callers,
                system.levels[i].per_second / memory.levels[i].per_second);
  }
  std::printf("\n");

  std::printf("\nsystem executor list-nodes, 5 ms per tool run\n%-8s %-9s %10s %10s %9s\n", "units",
              "reads", "p50_ms", "runs/list", "listings");
  listingAtScale(dir, 100, 5, false);
  listingAtScale(dir, 100, 1, true);
  listingAtScale(dir, 1000, 5, false);
  listingAtScale(dir, 10000, 3, false);

  std::printf(
      "\nhostkeep list-nodes through the agent client, 5 ms per tool run\n%-8s %10s %14s %14s "
      "%14s\n",
      "units", "p50_ms", "rss_before_kib", "rss_peak_kib", "rss_after_kib");
  hostkeepAtScale(bin, dir, 1000, 5);
  hostkeepAtScale(bin, dir, 10000, 3);

  std::printf(
      "\ncreate-node on hostkeep, 5 ms per tool run: systemd reloads\n%-8s %10s %10s %10s %8s\n",
      "at_once", "creates", "total_ms", "reloads", "failed");
  reloadsForCreates(bin, dir, 40, 1);
  reloadsForCreates(bin, dir, 40, 8);
  fs::remove_all(dir);
  return 0;
}
