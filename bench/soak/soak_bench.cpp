// soak_bench: both programs under a long mixed load. 500 connections list, create, update and
// delete nodes for 60 s while the agent is stopped and started again twice; each connection
// creates its own node first. Every 10 s it prints the answers by kind, the p99 latency of the
// last 10 s, the nodes listed, and vpndeck's and hostkeep's open descriptors, threads and
// resident memory. Goals: no unexpected answer, and no growth of
// descriptors, threads or memory between the 20 s and the 60 s marks. Run on demand:
//   build/release/bin/soak_bench [directory of vpndeck and hostkeep] [seconds] [connections]
// Expected answers: 200 for lists; 202, 404 or 409 for changes (a node another change just
// removed or moved on); 503 is counted apart as load shed by the server's bounded queue.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/client.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ProcessFigures {
  long fds = -1, threads = -1, rss_kib = -1;
};

ProcessFigures measure(pid_t pid) {
  ProcessFigures f;
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (!ec) f.fds = std::distance(it, fs::directory_iterator());
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  f.rss_kib = testsupport::ResidentKiB(pid);
  return f;
}

// Answers of one 10 s window, shared by every connection.
struct Window {
  std::mutex mu;
  std::vector<double> latencies_ms;
  long expected = 0, shed = 0, unexpected = 0;
  std::string first_unexpected;

  void Record(double ms, int kind, const std::string& what) {
    std::lock_guard lock(mu);
    latencies_ms.push_back(ms);
    if (kind == 0) ++expected;
    if (kind == 1) ++shed;
    if (kind == 2) {
      ++unexpected;
      if (first_unexpected.empty()) first_unexpected = what;
    }
  }
};

class Soak {
 public:
  Soak(fs::path bin, fs::path dir) : bin_(std::move(bin)), dir_(std::move(dir)) {
    socket_ = (dir_ / "hostkeep.sock").string();
    port_ = testsupport::FreeLoopbackPort();
  }

  void StartAgent() {
    agent_ = std::make_unique<testsupport::ChildProcess>(
        (bin_ / "hostkeep").string(),
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket_, "HOSTKEEP_EXECUTOR=memory"}, kDrop,
        (dir_ / ("hostkeep-" + std::to_string(++agent_runs_) + ".log")).string());
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
  }
  void StopAgent() {
    agent_->Signal(SIGTERM);
    agent_->Wait(10s);
  }
  pid_t AgentPid() const { return agent_->pid(); }

  bool StartPanel() {
    panel_ = std::make_unique<testsupport::ChildProcess>(
        (bin_ / "vpndeck").string(),
        std::vector<std::string>{"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "VPNDECK_DB_PATH=" + (dir_ / "panel.db").string(),
                                 "HOSTKEEP_SOCKET=" + socket_,
                                 "VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string()},
        kDrop, (dir_ / "vpndeck.log").string());
    net::Client client({.timeout = 5s});
    for (int i = 0; i < 1000; ++i) {
      auto r = client.Do(base::Context::Background(), Request("GET", "/healthz", ""));
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "vpndeck did not come up:\n%s\n", panel_->Log().c_str());
    return false;
  }
  void StopPanel() {
    panel_->Signal(SIGTERM);
    panel_->Wait(15s);
  }
  pid_t PanelPid() const { return panel_->pid(); }

  net::Request Request(const std::string& method, const std::string& path, std::string body) const {
    net::Request r;
    r.method = method;
    r.target = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = std::move(body);
    return r;
  }

 private:
  inline static const std::vector<std::string> kDrop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
  fs::path bin_, dir_;
  std::string socket_;
  int port_ = 0;
  int agent_runs_ = 0;
  std::unique_ptr<testsupport::ChildProcess> agent_, panel_;
};

// The version of a stored node, or -1 when it cannot be read.
long long versionOf(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  if (!v) return -1;
  const base::json::Value* data = v->Find("data");
  const base::json::Value* node = data ? data->Find("node") : nullptr;
  const base::json::Value* version = node ? node->Find("version") : nullptr;
  return version ? std::stoll(version->Text()) : -1;
}

// The nodes the list holds now, or -1 when it was not answered (load shed) in a few tries.
long nodesListed(const Soak& soak) {
  net::Client client({.timeout = 30s});
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto r = client.Do(base::Context::Background(), soak.Request("GET", "/api/v1/nodes", ""));
    if (r && r->status == 200) {
      auto v = base::json::Parse(r->body);
      const base::json::Value* data = v ? v->Find("data") : nullptr;
      return data != nullptr ? static_cast<long>(data->Items().size()) : -1;
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// One connection's loop: mostly lists, and changes to its own node. Its node is created first,
// so that the data set is at its full size from the start: growth between the marks is then the
// programs' own, not more nodes to list.
void connection(const Soak& soak, int index, Clock::time_point end,
                const std::shared_ptr<Window>* current, std::mutex& window_mu) {
  net::Client client({.timeout = 30s, .max_idle_per_host = 1});
  std::mt19937 rng(static_cast<unsigned>(index));
  const std::string code = "soak" + std::to_string(index);
  const std::string id = "sstp_" + code;
  const std::string create_body =
      R"({"code":")" + code + R"(","display_name":"Soak","host":"vpn.example"})";
  for (int attempt = 0; attempt < 50 && Clock::now() < end; ++attempt) {
    auto r =
        client.Do(base::Context::Background(), soak.Request("POST", "/api/v1/nodes", create_body));
    if (r && (r->status == 202 || r->status == 409)) break;
    std::this_thread::sleep_for(100ms);
  }
  while (Clock::now() < end) {
    int pick = static_cast<int>(rng() % 100);
    net::Request req;
    std::vector<int> ok = {200};
    if (pick < 76) {
      req = soak.Request("GET", "/api/v1/nodes", "");
    } else if (pick < 84) {
      req = soak.Request("POST", "/api/v1/nodes", create_body);
      ok = {202, 409};
    } else {
      auto got =
          client.Do(base::Context::Background(), soak.Request("GET", "/api/v1/nodes/" + id, ""));
      long long version = got && got->status == 200 ? versionOf(*got) : -1;
      if (version < 0) continue;
      if (pick < 93) {
        req = soak.Request("PATCH", "/api/v1/nodes/" + id,
                           R"({"version":)" + std::to_string(version) +
                               R"(,"display_name":"Soak )" + std::to_string(rng() % 1000) + "\"}");
      } else {
        req = soak.Request("DELETE", "/api/v1/nodes/" + id,
                           R"({"version":)" + std::to_string(version) + R"(,"mode":"delete"})");
      }
      ok = {202, 404, 409};
    }
    auto t0 = Clock::now();
    auto r = client.Do(base::Context::Background(), req);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int kind = 2;
    std::string what;
    if (!r) {
      what = req.method + " " + req.target + ": " + r.error().Text();
    } else if (std::find(ok.begin(), ok.end(), r->status) != ok.end()) {
      kind = 0;
    } else if (r->status == 503) {
      kind = 1;
    } else {
      what = req.method + " " + req.target + ": " + std::to_string(r->status) + " " + r->body;
    }
    std::shared_ptr<Window> window;
    {
      std::lock_guard lock(window_mu);
      window = *current;
    }
    window->Record(ms, kind, what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path();
  const int seconds = argc > 2 ? std::max(30, std::atoi(argv[2])) : 60;
  const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 500;
  fs::path dir = fs::temp_directory_path() / ("soak-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  Soak soak(bin, dir);
  soak.StartAgent();
  if (!soak.StartPanel()) return 1;

  std::mutex window_mu;
  auto window = std::make_shared<Window>();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back(connection, std::cref(soak), i, end, &window, std::ref(window_mu));
  }

  std::printf("%5s %8s %6s %10s %9s %6s | %13s %7s %9s | %13s %7s %9s\n", "t(s)", "answers", "shed",
              "unexpected", "p99(ms)", "nodes", "vpndeck fds", "threads", "rss(KiB)",
              "hostkeep fds", "threads", "rss(KiB)");
  long total_unexpected = 0;
  ProcessFigures panel_at_20, panel_last;
  // The agent goes away for 3 s at a third and at two thirds of the run.
  std::vector<int> agent_stops = {seconds / 3, 2 * seconds / 3};
  for (int mark = 10; mark <= seconds; mark += 10) {
    while (Clock::now() < start + std::chrono::seconds(mark)) {
      int elapsed = static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
      if (!agent_stops.empty() && elapsed >= agent_stops.front()) {
        agent_stops.erase(agent_stops.begin());
        soak.StopAgent();
        std::this_thread::sleep_for(3s);
        soak.StartAgent();
        std::printf("      agent stopped for 3 s and started again at %d s\n", elapsed);
        continue;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::shared_ptr<Window> done;
    {
      std::lock_guard lock(window_mu);
      done = std::exchange(window, std::make_shared<Window>());
    }
    std::lock_guard lock(done->mu);  // late writers of the old window finish first
    std::sort(done->latencies_ms.begin(), done->latencies_ms.end());
    double p99 = done->latencies_ms.empty()
                     ? 0
                     : done->latencies_ms[std::min(done->latencies_ms.size() - 1,
                                                   done->latencies_ms.size() * 99 / 100)];
    ProcessFigures panel = measure(soak.PanelPid()), agent = measure(soak.AgentPid());
    if (mark == 20) panel_at_20 = panel;
    panel_last = panel;
    total_unexpected += done->unexpected;
    std::printf("%5d %8ld %6ld %10ld %9.1f %6ld | %13ld %7ld %9ld | %13ld %7ld %9ld\n", mark,
                done->expected, done->shed, done->unexpected, p99, nodesListed(soak), panel.fds,
                panel.threads, panel.rss_kib, agent.fds, agent.threads, agent.rss_kib);
    if (!done->first_unexpected.empty()) {
      std::printf("      first unexpected: %.300s\n", done->first_unexpected.c_str());
    }
    std::fflush(stdout);
  }
  for (auto& t : threads) t.join();
  soak.StopPanel();
  soak.StopAgent();

  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("goal: no unexpected answer: %ld unexpected: %s\n", total_unexpected,
              verdict(total_unexpected == 0));
  // Growth allows for noise: a few descriptors and threads, and 10 % of memory.
  bool fds_flat = panel_last.fds <= panel_at_20.fds + 4;
  bool threads_flat = panel_last.threads <= panel_at_20.threads + 4;
  bool rss_flat = panel_last.rss_kib <= panel_at_20.rss_kib * 11 / 10;
  std::printf(
      "goal: vpndeck flat from 20 s to the end: fds %ld -> %ld %s, threads %ld -> %ld %s, "
      "rss %ld -> %ld KiB %s\n",
      panel_at_20.fds, panel_last.fds, verdict(fds_flat), panel_at_20.threads, panel_last.threads,
      verdict(threads_flat), panel_at_20.rss_kib, panel_last.rss_kib, verdict(rss_flat));
  fs::remove_all(dir);
  return total_unexpected == 0 && fds_flat && threads_flat && rss_flat ? 0 : 1;
}
