// agent_bench: list-nodes commands per second through the controller's agent client against a
// hostkeep process on the memory executor holding 100 nodes, with 1, 8 and 64 concurrent
// callers; p50/p99 latency; hostkeep's resident memory idle and under load. Run on demand:
//   build/release/bin/agent_bench [path/to/hostkeep]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/client.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path() / "hostkeep").string();
  fs::path dir = fs::temp_directory_path() / ("agent-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string socket = (dir / "hostkeep.sock").string();

  testsupport::ChildProcess agent(bin, {"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=memory"},
                                  {"HOSTKEEP_"}, (dir / "hostkeep.log").string());
  if (!agent.Started()) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return 1;
  }
  const pid_t pid = agent.pid();
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto ctx = base::Context::Background();
  auto client = agentclient::Client::New(socket);
  for (int i = 0; i < 100; ++i) {
    std::string id = "sstp_bench_" + std::to_string(i);
    auto r = client->CreateNode(ctx, "bench", id, "sstpBench" + std::to_string(i) + ".service",
                                "[Unit]\n", "10." + std::to_string(i) + ".0.0/24", "", "");
    if (!r) {
      std::fprintf(stderr, "create-node: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long idle_rss = testsupport::ResidentKiB(pid);
  long peak_rss = idle_rss;

  std::printf("%-10s %12s %10s %10s\n", "callers", "commands/s", "p50_ms", "p99_ms");
  for (int callers : {1, 8, 64}) {
    const auto run_for = std::chrono::seconds(3);
    std::vector<std::vector<double>> latencies(callers);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        while (Clock::now() - start < run_for) {
          auto t0 = Clock::now();
          auto nodes = client->ListNodes(ctx, "bench");
          auto t1 = Clock::now();
          if (!nodes || nodes->size() != 100) {
            failed = true;
            return;
          }
          latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      });
    }
    std::thread sampler([&] {
      while (Clock::now() - start < run_for) {
        peak_rss = std::max(peak_rss, testsupport::ResidentKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    for (auto& t : threads) t.join();
    sampler.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (failed || all.empty()) {
      std::printf("%-10d failed\n", callers);
      continue;
    }
    std::printf("%-10d %12.0f %10.3f %10.3f\n", callers, all.size() / secs,
                all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]);
  }
  std::printf("hostkeep_rss_idle_kib %ld\nhostkeep_rss_peak_under_load_kib %ld\n", idle_rss,
              peak_rss);
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
  fs::remove_all(dir);
  return 0;
}
