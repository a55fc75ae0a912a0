// api_bench: vpndeck's request rate and latency for GET /healthz and GET /api/v1/nodes with 1,000
// stored nodes against hostkeep's memory executor, the time from POST /api/v1/nodes to the job's
// "succeeded", the port forward preview and apply with 1,000 forwards (and the node list beside
// them), and vpndeck's resident memory idle and under load. Run on demand:
//   build/release/bin/api_bench
// The nodes are seeded through a discovery inventory, the way an operator would bring in a host.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/client.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

net::Request Get(int port, const std::string& path) {
  net::Request r;
  r.method = "GET";
  r.target = "http://127.0.0.1:" + std::to_string(port) + path;
  return r;
}

net::Request Post(int port, const std::string& path, std::string body) {
  net::Request r = Get(port, path);
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Polls the job list until the job has ended; its status ("" when it did not end in 60 s).
std::string WaitJob(net::Client& client, int port, const std::string& job) {
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    auto jobs = client.Do(base::Context::Background(), Get(port, "/api/v1/jobs"));
    auto v =
        jobs ? base::json::Parse(jobs->body) : base::Result<base::json::Value>(base::Error("-"));
    if (v) {
      for (const auto& j : v->Find("data")->Items()) {
        if (j.Find("id")->Text() != job) continue;
        std::string status = j.Find("status")->Text();
        if (status == "succeeded" || status == "failed") return status;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// The job id of a 202 answer, "" otherwise.
std::string JobOf(const base::Result<net::Response>& r) {
  if (!r || r->status != 202) return "";
  auto v = base::json::Parse(r->body);
  return v ? v->Find("data")->Find("job_id")->Text() : "";
}

// Runs `callers` threads, each with its own keep-alive client, for `secs`.
void Load(const char* name, int port, const std::string& path, int callers, int secs, pid_t pid,
          long& peak) {
  std::vector<std::vector<double>> lat(callers);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      net::Client client({.timeout = std::chrono::seconds(30)});
      while (Clock::now() - start < std::chrono::seconds(secs)) {
        auto t0 = Clock::now();
        auto r = client.Do(base::Context::Background(), Get(port, path));
        auto t1 = Clock::now();
        if (!r || r->status != 200) {
          failures++;
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  while (Clock::now() - start < std::chrono::seconds(secs)) {
    peak = std::max(peak, testsupport::ResidentKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("%-22s %3d callers: no successful request (%d failures)\n", name, callers,
                failures.load());
    return;
  }
  std::printf("%-22s %3d callers %10.0f req/s  p50 %8.3f ms  p99 %8.3f ms  failures %d\n", name,
              callers, all.size() / elapsed, all[all.size() / 2],
              all[std::min(all.size() - 1, all.size() * 99 / 100)], failures.load());
}

// 1,000 port forwards on the stored nodes: the time per preview with all of them waiting, the
// time from the apply to its job's "succeeded", the preview once they are live, and the node list
// with them, against the node list measured before (the peer of the same run).
void PortForwards(net::Client& client, int port, pid_t pid, long& peak) {
  auto listed = client.Do(base::Context::Background(), Get(port, "/api/v1/nodes"));
  auto nodes =
      listed ? base::json::Parse(listed->body) : base::Result<base::json::Value>(base::Error("-"));
  if (!nodes) {
    std::printf("port forwards: node list failed\n");
    return;
  }
  std::vector<std::pair<std::string, std::string>> targets;  // node id, destination
  for (const auto& n : nodes->Find("data")->Items()) {
    std::string subnet = n.Find("remote_subnet")->Text();
    if (!subnet.ends_with(".0/24")) continue;
    targets.emplace_back(n.Find("id")->Text(), subnet.substr(0, subnet.size() - 5) + ".5");
  }
  const int kForwards = 1000;
  auto t0 = Clock::now();
  int failed = 0;
  for (int k = 0; k < kForwards && !targets.empty(); ++k) {
    const auto& [node, destination] = targets[static_cast<size_t>(k) % targets.size()];
    auto r = client.Do(base::Context::Background(),
                       Post(port, "/api/v1/nat/rules",
                            "{\"node_id\":\"" + node +
                                "\",\"name\":\"bench\",\"external_ip\":"
                                "\"203.0.113.5\",\"external_port\":" +
                                std::to_string(10000 + k) + ",\"destination_ip\":\"" + destination +
                                "\",\"destination_port\":554,\"enabled\":true}"));
    if (!r || r->status != 202) ++failed;
  }
  std::printf("POST /api/v1/nat/rules x %d: %.1f s (%d failed)\n", kForwards,
              std::chrono::duration<double>(Clock::now() - t0).count(), failed);

  auto previews = [&](const char* what) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < 10; ++i) {
      auto t = Clock::now();
      auto r = client.Do(base::Context::Background(), Get(port, "/api/v1/nat/actions/preview"));
      ms.push_back(Millis(Clock::now() - t));
      if (r && r->status == 200) bytes = r->body.size();
      peak = std::max(peak, testsupport::ResidentKiB(pid));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("GET /api/v1/nat/actions/preview, %s: median %.1f ms, max %.1f ms, %zu bytes\n",
                what, ms[ms.size() / 2], ms.back(), bytes);
  };
  previews("1,000 forwards waiting");
  Load("GET /api/v1/nodes +fw", port, "/api/v1/nodes", 1, 5, pid, peak);

  t0 = Clock::now();
  std::string job =
      JobOf(client.Do(base::Context::Background(),
                      Post(port, "/api/v1/nat/actions/apply", "{\"reason\":\"bench\"}")));
  std::string status = job.empty() ? "not queued" : WaitJob(client, port, job);
  std::printf("POST /api/v1/nat/actions/apply (1,000 forwards) -> job %s: %.1f ms\n",
              status.c_str(), Millis(Clock::now() - t0));
  previews("1,000 forwards live");
  Load("GET /api/v1/nodes +live", port, "/api/v1/nodes", 1, 5, pid, peak);
}

}  // namespace

int main(int argc, char** argv) {
  // The directory that holds hostkeep and vpndeck: the first argument, else this program's own.
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path();
  fs::path dir = fs::temp_directory_path() / ("api-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string socket = (dir / "hostkeep.sock").string();

  {
    std::ofstream inv(dir / "inventory.json");
    inv << "{\"services\":[";
    for (int i = 0; i < 1000; ++i) {
      inv << (i ? "," : "") << "{\"service_name\":\"sstpBench" << i << ".service\",\"host\":\"vpn"
          << i << ".example.net\",\"systemd_state\":\"active\","
          << "\"enabled_state\":\"enabled\",\"route_network\":\"10." << i / 250 << "." << i % 250
          << ".0/24\",\"dns_ok\":true,\"tcp443\":\"ok\",\"monitor_route_matches_unit\":true}";
    }
    inv << "]}";
  }
  std::vector<std::string> drop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
  testsupport::ChildProcess agent((bin / "hostkeep").string(),
                                  {"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=memory"}, drop,
                                  (dir / "hostkeep.log").string());
  int port = testsupport::FreeLoopbackPort();
  testsupport::ChildProcess panel(
      (bin / "vpndeck").string(),
      {"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port),
       "VPNDECK_DB_PATH=" + (dir / "panel.db").string(), "HOSTKEEP_SOCKET=" + socket,
       "VPNDECK_DISCOVERY_JSON=" + (dir / "inventory.json").string()},
      drop, (dir / "vpndeck.log").string());
  net::Client client({.timeout = std::chrono::seconds(30)});
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    auto r = client.Do(base::Context::Background(), Get(port, "/healthz"));
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "vpndeck did not come up:\n%s\n", panel.Log().c_str());
    return 1;
  }
  auto nodes = client.Do(base::Context::Background(), Get(port, "/api/v1/nodes"));
  if (nodes) {
    auto parsed = base::json::Parse(nodes->body);
    std::printf("stored nodes listed: %zu\n", parsed ? parsed->Find("data")->Items().size() : 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = testsupport::ResidentKiB(panel.pid());
  long peak = idle;

  for (int callers : {1, 8, 64})
    Load("GET /healthz", port, "/healthz", callers, 3, panel.pid(), peak);
  for (int callers : {1, 8})
    Load("GET /api/v1/nodes", port, "/api/v1/nodes", callers, 5, panel.pid(), peak);

  // POST → job "succeeded", a few times.
  std::vector<double> lags;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto r =
        client.Do(base::Context::Background(),
                  Post(port, "/api/v1/nodes",
                       "{\"code\":\"lag" + std::to_string(i) +
                           "\",\"display_name\":\"Lag\",\"host\":\"vpn.example.net\",\"route\":"
                           "{\"remote_subnet\":\"10.200." +
                           std::to_string(i) + ".0/24\"}}"));
    std::string job = JobOf(r);
    if (job.empty()) {
      std::printf("create failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
      continue;
    }
    if (WaitJob(client, port, job) != "succeeded")
      std::printf("node job %s did not succeed\n", job.c_str());
    lags.push_back(Millis(Clock::now() - t0));
  }
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    std::printf("POST /api/v1/nodes -> job succeeded: median %.1f ms, max %.1f ms (%zu runs)\n",
                lags[lags.size() / 2], lags.back(), lags.size());
  }
  PortForwards(client, port, panel.pid(), peak);
  std::printf("vpndeck_rss_idle_kib %ld\nvpndeck_rss_peak_under_load_kib %ld\n", idle, peak);
  panel.Signal(SIGTERM);
  panel.Wait(std::chrono::seconds(15));
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
  fs::remove_all(dir);
  return 0;
}
