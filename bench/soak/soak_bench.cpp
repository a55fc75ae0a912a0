// soak_bench: both programs under a long mixed load. 500 connections list, create, update and
// delete nodes for 60 s while the agent is stopped and started again twice; each connection
// creates its own node first. Every 10 s it prints the answers by kind, the p99 latency of the
// last 10 s, the nodes listed, and vpndeck's and hostkeep's open descriptors, threads and
// resident memory (anonymous and file-backed apart; vpndeck's as the median of five readings).
// Goals: no unexpected answer, and no growth of descriptors, threads or anonymous memory
// between the 20 s and the 60 s marks; for memory the load is held at those two marks for two
// seconds or so, and vpndeck measured once every answer has been delivered and its quiet spell
// has given its free memory back, so that what it keeps is compared and not how many answers
// happen to be on their way.
// Then an idle flood: 25,000 connections each ask for /healthz once and stay open, idle, past
// vpndeck's connection cap (set to 20,000 here), while a probe asks for /healthz on a new
// connection every 100 ms. Goals: every probe answered, and vpndeck's resident memory back
// within twice its idle figure once the flood has gone. The process's open-file limit is raised
// to its hard limit for the flood (vpndeck inherits it). Run on demand:
//   build/release/bin/soak_bench [directory of vpndeck and hostkeep] [seconds] [connections]
//                                [idle connections]
// Expected answers: 200 for lists; 202, 404 or 409 for changes (a node another change just
// removed or moved on); 503 is counted apart as load shed by the server's bounded queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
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
  // The resident memory's parts: anonymous (the heap, stacks, sessions) and file-backed (the
  // program and the store file's mapped pages, which the kernel may take back at any time).
  long anon_kib = -1, file_kib = -1;
};

ProcessFigures measure(pid_t pid) {
  ProcessFigures f;
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (!ec) f.fds = std::distance(it, fs::directory_iterator());
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("RssAnon:")) f.anon_kib = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) f.file_kib = std::stol(line.substr(8));
  }
  f.rss_kib = testsupport::ResidentKiB(pid);
  return f;
}

// The figures of five readings 100 ms apart whose anonymous memory is the median: under load a
// single reading catches however many answers happen to be in flight, a few MiB either way.
ProcessFigures measureUnderLoad(pid_t pid) {
  std::vector<ProcessFigures> readings;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    readings.push_back(measure(pid));
  }
  std::sort(readings.begin(), readings.end(), [](const ProcessFigures& a, const ProcessFigures& b) {
    return a.anon_kib < b.anon_kib;
  });
  return readings[2];
}

// The load holds its next requests while a reading wants vpndeck without answers in flight;
// the requests on their way are counted.
std::atomic<bool> g_held{false};
std::atomic<int> g_in_flight{0};

// vpndeck's figures with the load held, every answer delivered and the quiet spell in which
// vpndeck gives its free memory back gone by: what it keeps, not what it is sending or has not
// given back yet. Under 500 connections a reading catches up to a few MiB of answers in flight
// and up to 10 s of freed memory, more than the growth the goal looks for.
ProcessFigures measureDrained(pid_t pid) {
  g_held = true;
  for (int i = 0; i < 500 && g_in_flight > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);  // its workers go quiet after 1 s
  ProcessFigures f = measureUnderLoad(pid);
  g_held = false;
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
                                 "VPNDECK_HTTP_MAX_CONNECTIONS=" + std::to_string(kConnectionCap),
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
  int Port() const { return port_; }

  // The connection cap vpndeck runs with, below the idle flood.
  static constexpr int kConnectionCap = 20000;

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
    while (g_held && Clock::now() < end) std::this_thread::sleep_for(5ms);
    struct InFlight {
      InFlight() { ++g_in_flight; }
      ~InFlight() { --g_in_flight; }
    } in_flight;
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

// A blocking connection to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One /healthz on a new connection: its latency in ms, or -1 when it got no 200 within 5 s.
double probeHealthz(int port) {
  auto t0 = Clock::now();
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  std::string got;
  if (::send(fd, kHealthz.data(), kHealthz.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(kHealthz.size())) {
    auto end = t0 + 5s;
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200 ")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A child process that opens `n` connections, each asking for /healthz once, into `fds`, and
// holds them idle until told to let go. It reports how many it opened, then how many of them
// vpndeck had closed. It allocates nothing after the fork.
class Holder {
 public:
  Holder(pid_t pid, int command, int report) : pid_(pid), command_(command), report_(report) {}
  // How many it opened; waits until it has.
  long Report() const { return readCount(); }
  // Tells it to close its connections and end; how many vpndeck had closed by then.
  long LetGo() {
    char go = 'x';
    if (::write(command_, &go, 1) != 1) return -1;
    long closed = readCount();
    ::close(command_);
    ::close(report_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return closed;
  }

 private:
  long readCount() const {
    long n = -1;
    return ::read(report_, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n)) ? n : -1;
  }
  pid_t pid_;
  int command_, report_;
};

constexpr int kPerHolder = 6250;

Holder startHolder(int port, int* fds, int n) {
  int command[2], report[2];
  if (::pipe(command) != 0 || ::pipe(report) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(command[1]);
    ::close(report[0]);
    long opened = 0;
    for (int i = 0; i < n; ++i) {
      int fd = connectLoopback(port);
      if (fd < 0) break;
      fds[opened++] = fd;
      (void)::send(fd, kHealthz.data(), kHealthz.size(), MSG_NOSIGNAL);
    }
    (void)::write(report[1], &opened, sizeof(opened));
    char go;
    (void)::read(command[0], &go, 1);
    long closed = 0;
    for (long i = 0; i < opened; ++i) {
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      }
      if (got == 0) ++closed;
    }
    (void)::write(report[1], &closed, sizeof(closed));
    for (long i = 0; i < opened; ++i) ::close(fds[i]);
    ::_exit(0);
  }
  ::close(command[0]);
  ::close(report[1]);
  return Holder(pid, command[1], report[0]);
}

// The idle flood; true when its goals were met.
bool idleFlood(const Soak& soak, int count) {
  const int port = soak.Port();
  std::this_thread::sleep_for(3s);  // a quiet spell first: what vpndeck holds when idle
  const long rss_idle = measure(soak.PanelPid()).rss_kib;

  std::atomic<bool> flooding{true};
  std::atomic<long> probes{0}, unanswered{0};
  std::atomic<long> worst_us{0};
  std::thread prober([&] {
    while (flooding) {
      double ms = probeHealthz(port);
      ++probes;
      if (ms < 0) {
        ++unanswered;
      } else if (long us = static_cast<long>(ms * 1000); us > worst_us) {
        worst_us = us;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // The connections are held by child processes, each within the open-file limit it has.
  std::vector<int> slots(static_cast<size_t>(count));  // allocated before any fork
  std::vector<Holder> holders;
  auto t0 = Clock::now();
  for (int first = 0; first < count; first += kPerHolder) {
    holders.push_back(
        startHolder(port, &slots[static_cast<size_t>(first)], std::min(kPerHolder, count - first)));
  }
  long opened = 0;
  for (Holder& h : holders) opened += h.Report();
  double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(5s);  // held idle, probes going on
  ProcessFigures held = measure(soak.PanelPid());
  // Connections vpndeck closed to stay within its cap: at their end when the holders look.
  long closed_by_server = 0;
  for (Holder& h : holders) closed_by_server += h.LetGo();
  flooding = false;
  prober.join();
  std::this_thread::sleep_for(5s);  // the quiet spell in which vpndeck gives memory back
  ProcessFigures after = measure(soak.PanelPid());

  std::printf(
      "idle flood: %ld of %d connections opened in %.1f s by %zu processes; vpndeck's cap %d "
      "(or its file limit less 128), closed by vpndeck %ld\n",
      opened, count, open_s, holders.size(), Soak::kConnectionCap, closed_by_server);
  std::printf("idle flood: vpndeck fds %ld, threads %ld, rss %ld KiB while held\n", held.fds,
              held.threads, held.rss_kib);
  const bool answered = unanswered == 0 && probes > 0;
  const bool rss_back = after.rss_kib <= 2 * rss_idle;
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("goal: /healthz answered throughout: %ld of %ld probes, slowest %.1f ms: %s\n",
              probes - unanswered, probes.load(), static_cast<double>(worst_us) / 1000,
              verdict(answered));
  std::printf("goal: rss back within 2 x idle: idle %ld KiB, after %ld KiB: %s\n", rss_idle,
              after.rss_kib, verdict(rss_back));
  return answered && rss_back && opened == count;
}

// Raises the soft open-file limit to the hard one; the limit now.
long raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path();
  const int seconds = argc > 2 ? std::max(30, std::atoi(argv[2])) : 60;
  const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 500;
  const int idle_connections = argc > 4 ? std::max(0, std::atoi(argv[4])) : 25000;
  // The flood's connections and vpndeck's ends of them, with room to spare.
  // Each holder of the idle flood needs its connections, and vpndeck as many as its cap.
  const long open_files = raiseOpenFileLimit();
  if (open_files < kPerHolder + 256) {
    std::printf("open-file limit %ld is too low for the idle flood\n", open_files);
    return 1;
  }
  std::printf("open-file limit %ld (vpndeck inherits it)\n", open_files);
  fs::path dir = fs::temp_directory_path() / ("soak-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  Soak soak(bin, dir);
  soak.StartAgent();
  if (!soak.StartPanel()) return 1;

  std::mutex window_mu;
  auto window = std::make_shared<Window>();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // The load goes on a moment past the last mark, so that its readings are taken under load.
  const auto load_end = end + 8s;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back(connection, std::cref(soak), i, load_end, &window, std::ref(window_mu));
  }

  std::printf("%5s %8s %6s %10s %9s %6s | %13s %7s %9s %9s %9s | %13s %7s %9s\n", "t(s)", "answers",
              "shed", "unexpected", "p99(ms)", "nodes", "vpndeck fds", "threads", "rss(KiB)",
              "anon", "file", "hostkeep fds", "threads", "rss(KiB)");
  long total_unexpected = 0;
  ProcessFigures panel_at_20, panel_last;
  ProcessFigures held_at_20, held_last;  // with the load held a moment, answers delivered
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
    ProcessFigures panel = measureUnderLoad(soak.PanelPid()), agent = measure(soak.AgentPid());
    if (mark == 20) panel_at_20 = panel;
    panel_last = panel;
    if (mark == 20 || mark + 10 > seconds) {
      (mark == 20 ? held_at_20 : held_last) = measureDrained(soak.PanelPid());
    }
    total_unexpected += done->unexpected;
    std::printf("%5d %8ld %6ld %10ld %9.1f %6ld | %13ld %7ld %9ld %9ld %9ld | %13ld %7ld %9ld\n",
                mark, done->expected, done->shed, done->unexpected, p99, nodesListed(soak),
                panel.fds, panel.threads, panel.rss_kib, panel.anon_kib, panel.file_kib, agent.fds,
                agent.threads, agent.rss_kib);
    if (!done->first_unexpected.empty()) {
      std::printf("      first unexpected: %.300s\n", done->first_unexpected.c_str());
    }
    if (mark == 20 || mark + 10 > seconds) {
      const ProcessFigures& held = mark == 20 ? held_at_20 : held_last;
      std::printf("      load held, answers delivered: vpndeck rss %ld KiB, anon %ld, file %ld\n",
                  held.rss_kib, held.anon_kib, held.file_kib);
    }
    std::fflush(stdout);
  }
  for (auto& t : threads) t.join();
  const bool flood_met = idle_connections == 0 || idleFlood(soak, idle_connections);
  soak.StopPanel();
  soak.StopAgent();

  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("goal: no unexpected answer: %ld unexpected: %s\n", total_unexpected,
              verdict(total_unexpected == 0));
  // Growth allows for noise: a few descriptors and threads, and 10 % of memory. The memory
  // measured is the anonymous part: the file-backed part grows with the store file's pages
  // that the load touches (the file itself grows as nodes come and go), which the kernel takes
  // back whenever it needs them; it is shown beside.
  bool fds_flat = panel_last.fds <= panel_at_20.fds + 4;
  bool threads_flat = panel_last.threads <= panel_at_20.threads + 4;
  bool anon_flat = held_last.anon_kib <= held_at_20.anon_kib * 11 / 10;
  std::printf(
      "goal: vpndeck flat from 20 s to the end: fds %ld -> %ld %s, threads %ld -> %ld %s, "
      "anonymous memory %ld -> %ld KiB %s (file-backed %ld -> %ld KiB)\n",
      panel_at_20.fds, panel_last.fds, verdict(fds_flat), panel_at_20.threads, panel_last.threads,
      verdict(threads_flat), held_at_20.anon_kib, held_last.anon_kib, verdict(anon_flat),
      held_at_20.file_kib, held_last.file_kib);
  fs::remove_all(dir);
  return total_unexpected == 0 && fds_flat && threads_flat && anon_flat && flood_met ? 0 : 1;
}
