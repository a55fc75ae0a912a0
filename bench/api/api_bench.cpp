// api_bench: vpndeck against hostkeep's memory executor, each line with its goal and whether it
// was met. Run on demand from a release build:
//   build/release/bin/api_bench [directory of hostkeep, vpndeck and healthz_peer] [tokens|metrics]
// ("tokens" and "metrics" run only those lines, each on its own 1,000 nodes).
//
// For 100, 1,000 and 10,000 nodes a fresh hostkeep and vpndeck are started. The nodes are seeded
// through a discovery inventory, the way an operator brings in a host, and the same units are
// then created on the agent, so that every node is both stored and reported live (the list's
// full merge). Per size:
//   - GET /api/v1/nodes with one caller (p50 and rate);
//   - its time split into the store read, the agent calls, the merge and the encoding, measured
//     in this process on the same store file and agent with the same functions the list handler
//     calls (vpndeck is stopped for that, since it holds the store file's lock); the store step
//     is the cold read, and the whole List with the store unchanged is timed besides, since the
//     list reuses the stored side it decoded last until a write is committed; and the memory
//     the query keeps after a plain list and after a page besides.
// At 1,000 nodes besides: the list with a named token against the open API (alone with
// "tokens"); vpndeck's resident memory idle (2 s after a list), at the peak of 16
// callers listing the nodes, and 10 s after that load; the rate with 8 and 16 callers; GET
// /healthz with 64 connections against healthz_peer (a minimal Boost.Beast server answering the
// same bytes), same client, same run; GET /metrics over 1,000 scrapes (p50, and the resident
// memory before and after); POST node → job "succeeded"; 1,000 port forwards with the
// list beside them. At 10,000 nodes besides: the first page of 100, a 304 revalidation (with
// vpndeck's resident memory around them) and a bulk restart of 1,000 nodes. Last, GET
// /api/v1/nodes at 1,000 nodes with hostkeep on the host-acting executor over unit files, its
// tools stood in for by the host doubles at 5 ms a run. The machine is shared: read the figures
// with what else ran at the time.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "hostlink/agent_client.h"
#include "httpapi/response/response.h"
#include "net/client.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"
#include "support/host_doubles.h"
#include "support/process.h"
#include "usecase/node/list_page.h"
#include "usecase/node/query_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

net::Request get(int port, const std::string& path) {
  net::Request r;
  r.method = "GET";
  r.target = "http://127.0.0.1:" + std::to_string(port) + path;
  return r;
}

net::Request post(int port, const std::string& path, std::string body) {
  net::Request r = get(port, path);
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One measured figure against its goal.
void line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("%-44s %-40s goal %-26s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
              met ? "met" : "NOT MET");
  std::fflush(stdout);
}

// A figure printed for context, without a goal of its own.
void info(const std::string& what, const std::string& figure) {
  std::printf("%-44s %s\n", what.c_str(), figure.c_str());
  std::fflush(stdout);
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

double miB(long kib) { return kib / 1024.0; }

// Polls the job list until the job has ended; its status ("" when it did not end in 60 s).
std::string waitJob(net::Client& client, int port, const std::string& job) {
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    auto jobs = client.Do(base::Context::Background(), get(port, "/api/v1/jobs"));
    auto v =
        jobs ? base::json::Parse(jobs->body) : base::Result<base::json::Value>(base::Error("-"));
    if (v) {
      for (const auto& j : v->Find("data")->Items()) {
        if (j.Find("id")->Text() != job) continue;
        std::string status = j.Find("status")->Text();
        if (status == "succeeded" || status == "failed") return status;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

// The job id of a 202 answer, "" otherwise.
std::string jobOf(const base::Result<net::Response>& r) {
  if (!r || r->status != 202) return "";
  auto v = base::json::Parse(r->body);
  return v ? v->Find("data")->Find("job_id")->Text() : "";
}

struct LoadResult {
  double rate = 0, p50 = 0, p99 = 0;
  int failures = 0;
  size_t answers = 0;
};

// `callers` threads, each with its own kept-alive client, ask for `path` during `secs` (with
// `token` as the bearer token when it is not empty); the resident memory of `pid` is sampled
// every 100 ms into `peak`.
LoadResult load(int port, const std::string& path, int callers, double secs, pid_t pid,
                long& peak, const std::string& token = "") {
  std::vector<std::vector<double>> lat(callers);
  std::atomic<int> failures{0};
  const auto length = std::chrono::duration<double>(secs);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      net::Client client({.timeout = std::chrono::seconds(60)});
      while (Clock::now() - start < length) {
        net::Request req = get(port, path);
        if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
        auto t0 = Clock::now();
        auto r = client.Do(base::Context::Background(), req);
        auto t1 = Clock::now();
        if (!r || r->status != 200) {
          failures++;
          continue;
        }
        lat[c].push_back(millis(t1 - t0));
      }
    });
  }
  while (Clock::now() - start < length) {
    if (pid > 0) peak = std::max(peak, testsupport::ResidentKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult out;
  out.failures = failures.load();
  out.answers = all.size();
  if (all.empty()) return out;
  out.rate = all.size() / elapsed;
  out.p50 = all[all.size() / 2];
  out.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

std::string describe(const LoadResult& r) {
  return fmt("p50 %.2f ms p99 %.2f ms %.0f req/s", r.p50, r.p99, r.rate) +
         (r.failures ? " failures " + std::to_string(r.failures) : "");
}

// The p50 of `rounds` requests made one after another, 0 when one fails its status.
double p50Of(net::Client& client, int rounds, int status,
             const std::function<net::Request()>& make) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    net::Request req = make();
    auto t0 = Clock::now();
    auto r = client.Do(base::Context::Background(), req);
    auto t1 = Clock::now();
    if (!r || r->status != status) return 0;
    ms.push_back(millis(t1 - t0));
  }
  return median(ms);
}

// At 10,000 nodes: the first page of 100, a revalidation that answers 304, and one bulk restart
// of 1,000 nodes. vpndeck's resident memory is read before the pages (once its quiet spell has
// let go of what the plain lists left), after the 304s (with the agent's listing and the list
// for such reads kept) and 2 s later, once the quiet spell has let go of those.
void largeListReads(int port, pid_t pid) {
  net::Client client({.timeout = std::chrono::seconds(60)});
  long peak = 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before_pages = testsupport::ResidentKiB(pid);
  LoadResult page = load(port, "/api/v1/nodes?limit=100", 1, 5, pid, peak);
  line("GET /api/v1/nodes?limit=100, 10,000 nodes", describe(page), "p50 <= 5 ms",
       page.answers > 0 && page.p50 <= 5);
  auto first = client.Do(base::Context::Background(), get(port, "/api/v1/nodes"));
  const std::string tag = first ? first->headers.Get("ETag") : "";
  const double revalidate = p50Of(client, 50, 304, [&] {
    net::Request r = get(port, "/api/v1/nodes");
    r.headers.Set("If-None-Match", tag);
    return r;
  });
  line(
      "GET /api/v1/nodes answered 304, 10,000 nodes",
      revalidate > 0 ? fmt("p50 %.2f ms", revalidate) : "no 304: the tag differs from read to read",
      "p50 <= 2 ms", revalidate > 0 && revalidate <= 2);
  const long kept = testsupport::ResidentKiB(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  info("  vpndeck RSS before the pages, after the 304s, 2 s later",
       fmt("%.1f / %.1f / %.1f MiB", miB(before_pages), miB(kept),
           miB(testsupport::ResidentKiB(pid))));
  auto v =
      first ? base::json::Parse(first->body) : base::Result<base::json::Value>(base::Error("-"));
  std::string ids;
  for (size_t i = 0; v && i < 1000 && i < v->Find("data")->Items().size(); ++i) {
    ids += (i ? ",\"" : "\"") + v->Find("data")->Items()[i].Find("id")->Text() + "\"";
  }
  const double bulk = p50Of(client, 3, 202, [&] {
    return post(port, "/api/v1/nodes/actions/restart", "{\"node_ids\":[" + ids + "]}");
  });
  line("POST bulk restart of 1,000 nodes", fmt("p50 %.1f ms (of 3)", bulk), "<= 50 ms",
       bulk > 0 && bulk <= 50);
}

// GET /metrics with one caller: p50 and p99 over 1,000 scrapes back to back, and vpndeck's
// resident memory after 100 scrapes (the page's label sets and buffers made once) and again
// after the 1,000, each read once vpndeck has been quiet for 2 s and has given back what
// requests left behind; then scrapes with a quiet spell before each.
void metricsScrapes(int port, pid_t pid, int nodes) {
  net::Client client({.timeout = std::chrono::seconds(30)});
  size_t bytes = 0;
  auto scrape = [&]() -> double {
    auto t0 = Clock::now();
    auto r = client.Do(base::Context::Background(), get(port, "/metrics"));
    auto t1 = Clock::now();
    if (!r || r->status != 200) return -1;
    bytes = r->body.size();
    return millis(t1 - t0);
  };
  for (int i = 0; i < 100; ++i) (void)scrape();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = testsupport::ResidentKiB(pid);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < 1000; ++i) {
    const double m = scrape();
    if (m < 0) {
      ++failed;
    } else {
      ms.push_back(m);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = testsupport::ResidentKiB(pid);
  std::sort(ms.begin(), ms.end());
  const double p50 = ms.empty() ? 0 : ms[ms.size() / 2];
  const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  line("GET /metrics " + std::to_string(nodes) + " nodes, 1 caller",
       fmt("p50 %.2f ms p99 %.2f ms, %.0f KiB", p50, p99, bytes / 1024.0) +
           (failed ? " failures " + std::to_string(failed) : ""),
       "p50 <= 10 ms", failed == 0 && p50 <= 10);
  line("vpndeck RSS over 1,000 scrapes", fmt("%.2f -> %.2f MiB", miB(before), miB(after)),
       "no growth (< 0.5 MiB)", after - before < 512);
  // A scraper's usual rhythm leaves vpndeck quiet between scrapes, so each decodes the store
  // afresh (the page keeps what it decoded only until then).
  std::vector<double> cold;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (const double m = scrape(); m >= 0) cold.push_back(m);
  }
  info("  GET /metrics after 1.5 s quiet each", fmt("p50 %.2f ms (of 10)", median(cold)));
}

// The node list at 1,000 nodes with a named token against the same list on the open API: six
// turns of each, alternating, a token made before each token turn and revoked after it (so the
// open turns have no token stored at all). The first 200 ms of a turn are not counted: the
// token's creation or revocation is a store write, after which the list decodes the store anew.
void tokenCost(int port, pid_t pid) {
  net::Client client({.timeout = std::chrono::seconds(30)});
  std::vector<double> open, with_token;
  long peak = 0;
  for (int turn = 0; turn < 6; ++turn) {
    (void)load(port, "/api/v1/nodes", 1, 0.2, pid, peak);
    open.push_back(load(port, "/api/v1/nodes", 1, 2, pid, peak).p50);
    auto made = client.Do(base::Context::Background(),
                          post(port, "/api/v1/system/tokens", R"({"name":"bench","role":"admin"})"));
    auto v = made ? base::json::Parse(made->body)
                  : base::Result<base::json::Value>(base::Error("-"));
    if (!made || made->status != 201 || !v) {
      std::printf("token: could not make one: %s\n", made ? made->body.c_str() : "-");
      return;
    }
    const std::string token = v->Find("data")->Find("token")->Text();
    (void)load(port, "/api/v1/nodes", 1, 0.2, pid, peak, token);
    LoadResult guarded = load(port, "/api/v1/nodes", 1, 2, pid, peak, token);
    if (guarded.failures > 0 || guarded.answers == 0) {
      std::printf("token: the list refused the token\n");
      return;
    }
    with_token.push_back(guarded.p50);
    net::Request revoke = get(port, "/api/v1/system/tokens/bench");
    revoke.method = "DELETE";
    revoke.headers.Set("Authorization", "Bearer " + token);
    auto gone = client.Do(base::Context::Background(), revoke);
    if (!gone || gone->status != 200) {
      std::printf("token: could not revoke it\n");
      return;
    }
  }
  const double a = median(open), b = median(with_token);
  const double ratio = a > 0 ? b / a : 0;
  info("  GET /api/v1/nodes p50, open, 6 turns",
       fmt("median %.3f ms (%.3f .. %.3f)", a, *std::min_element(open.begin(), open.end()),
           *std::max_element(open.begin(), open.end())));
  info("  GET /api/v1/nodes p50, admin token, 6 turns",
       fmt("median %.3f ms (%.3f .. %.3f)", b,
           *std::min_element(with_token.begin(), with_token.end()),
           *std::max_element(with_token.begin(), with_token.end())));
  line("GET /api/v1/nodes 1,000 nodes, with a token", fmt("%.3f x without", ratio), "<= 1.05 x",
       ratio > 0 && ratio <= 1.05);
}

bool waitUp(net::Client& client, int port, const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    auto r = client.Do(base::Context::Background(), get(port, path));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// hostkeep and vpndeck over a store seeded with `nodes` nodes, which the agent also reports live
// (after MakeLive on the memory executor; at once on the host-acting one, whose unit files and
// tools are then stood in for by the host doubles, each tool run taking 5 ms).
class Stack {
 public:
  enum class Executor { kMemory, kSystem };
  Stack(const fs::path& bin, int nodes, Executor executor = Executor::kMemory) : bin_(bin) {
    dir_ = fs::temp_directory_path() /
           ("api-bench-" + std::to_string(::getpid()) + "-" + std::to_string(nodes) +
            (executor == Executor::kSystem ? "-system" : ""));
    fs::create_directories(dir_);
    socket_ = (dir_ / "hostkeep.sock").string();
    std::ofstream inv(dir_ / "inventory.json");
    inv << "{\"services\":[";
    for (int i = 0; i < nodes; ++i) {
      inv << (i ? "," : "") << "{\"service_name\":\"sstpBench" << i << ".service\",\"host\":\"vpn"
          << i << ".example.net\",\"systemd_state\":\"active\","
          << "\"enabled_state\":\"enabled\",\"route_network\":\"10." << i / 250 << "." << i % 250
          << ".0/24\",\"dns_ok\":true,\"tcp443\":\"ok\",\"monitor_route_matches_unit\":true}";
    }
    inv << "]}";
    inv.close();
    std::vector<std::string> env{"HOSTKEEP_SOCKET=" + socket_};
    if (executor == Executor::kSystem) {
      serveHost(nodes);
      env.insert(env.end(), {"HOSTKEEP_SYSTEMD_UNITS_DIR=" + (dir_ / "units").string(),
                             "HOSTKEEP_MONITOR_DIR=" + (dir_ / "monitor").string(),
                             "HOSTKEEP_STATE_DIR=" + (dir_ / "state").string()});
      for (std::string& e : doubles_->Env()) env.push_back(std::move(e));
    } else {
      env.push_back("HOSTKEEP_EXECUTOR=memory");
    }
    std::vector<std::string> drop = kDrop;
    if (doubles_) drop.insert(drop.end(), {"PATH=", "TOOL_DOUBLES_DIR="});  // the doubles' own
    agent_ = std::make_unique<testsupport::ChildProcess>((bin_ / "hostkeep").string(), env, drop,
                                                         (dir_ / "hostkeep.log").string());
  }

  ~Stack() {
    StopPanel();
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(std::chrono::seconds(10));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts vpndeck (seeding the store on its first start) and waits for its first answer.
  bool StartPanel() {
    port_ = testsupport::FreeLoopbackPort();
    auto t0 = Clock::now();
    panel_ = std::make_unique<testsupport::ChildProcess>(
        (bin_ / "vpndeck").string(),
        std::vector<std::string>{"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "VPNDECK_DB_PATH=" + DBPath(), "HOSTKEEP_SOCKET=" + socket_,
                                 "VPNDECK_DISCOVERY_JSON=" + (dir_ / "inventory.json").string()},
        kDrop, (dir_ / "vpndeck.log").string());
    net::Client client({.timeout = std::chrono::seconds(30)});
    if (!waitUp(client, port_, "/healthz")) {
      std::fprintf(stderr, "vpndeck did not come up:\n%s\n", panel_->Log().c_str());
      return false;
    }
    start_ms_ = millis(Clock::now() - t0);
    return true;
  }

  void StopPanel() {
    if (!panel_) return;
    panel_->Signal(SIGTERM);
    panel_->Wait(std::chrono::seconds(15));
    panel_.reset();
  }

  // Creates every stored node's unit on the agent, as a host that runs them would report them.
  // The number of units the agent then lists, -1 on failure.
  int MakeLive() {
    net::Client client({.timeout = std::chrono::seconds(60)});
    auto listed = client.Do(base::Context::Background(), get(port_, "/api/v1/nodes"));
    auto v = listed ? base::json::Parse(listed->body)
                    : base::Result<base::json::Value>(base::Error("-"));
    if (!v) return -1;
    auto agent = hostlink::AgentClient::New(socket_);
    auto ctx = base::Context::Background();
    for (const auto& n : v->Find("data")->Items()) {
      auto r = agent->CreateNode(ctx, "bench",
                                 {.NodeID = n.Find("id")->Text(),
                                  .UnitName = n.Find("systemd_unit_name")->Text(),
                                  .UnitRender = "[Unit]\n",
                                  .RemoteSubnet = n.Find("remote_subnet")->Text()});
      if (!r) {
        std::fprintf(stderr, "create-node: %s\n", r.error().Text().c_str());
        return -1;
      }
    }
    return Listed();
  }

  // The units the agent lists, -1 on failure.
  int Listed() const {
    auto live =
        hostlink::AgentClient::New(socket_)->ListNodes(base::Context::Background(), "bench");
    if (!live) std::fprintf(stderr, "list-nodes: %s\n", live.error().Text().c_str());
    return live ? static_cast<int>(live->size()) : -1;
  }

  std::string DBPath() const { return (dir_ / "panel.db").string(); }
  const std::string& Socket() const { return socket_; }
  int port() const { return port_; }
  pid_t pid() const { return panel_ ? panel_->pid() : -1; }
  double StartMillis() const { return start_ms_; }

 private:
  // The seeded nodes' unit files, running and routed through their ppp devices.
  void serveHost(int nodes) {
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / "doubles").string());
    doubles_->SetCallDelay(std::chrono::milliseconds(5));
    std::vector<testsupport::HostDoubles::Unit> served;
    std::string table = "default via 192.0.2.1 dev eth0 \n";
    fs::create_directories(dir_ / "units");
    for (int i = 0; i < nodes; ++i) {
      std::string name = "sstpBench" + std::to_string(i) + ".service";
      std::string subnet =
          "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
      std::ofstream(dir_ / "units" / name)
          << "[Service]\nExecStart=/usr/sbin/sstpc --user u --password p --tls-ext vpn" << i
          << ".example.net noauth\nExecStartPost=/usr/sbin/ip route add " << subnet
          << " via 10.255.0.1\n";
      served.push_back({name, "active", "enabled"});
      table += subnet + " via 10.255.0.1 dev ppp" + std::to_string(i) + " \n";
    }
    doubles_->ServeUnits(served);
    doubles_->ServeRoutes(table);
  }

  inline static const std::vector<std::string> kDrop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
  std::unique_ptr<testsupport::HostDoubles> doubles_;
  fs::path bin_, dir_;
  std::string socket_;
  int port_ = 0;
  double start_ms_ = 0;
  std::unique_ptr<testsupport::ChildProcess> agent_, panel_;
};

struct Phases {
  double store = 0, agent = 0, merge = 0, encode = 0;
  double listed = 0;  // the whole List with the store unchanged since the one before
  size_t rows = 0, bytes = 0;
  // The allocator's bytes in use for what the query keeps: after a plain list (its stored side
  // and the agent's listing), and besides after a page (the list for revalidations and pages,
  // with the order of that page).
  double kept_plain_mib = 0, kept_page_mib = 0;
  bool ok = false;
};

// The allocator's bytes in use (the one arena of base::KeepLargeBlocksInOneArena).
double allocatedMiB() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

// The list's steps, timed one by one in this process on the stack's store file and agent, with
// the functions the list handler calls. vpndeck must be stopped (it holds the file's lock).
Phases measurePhases(const Stack& stack, int rounds) {
  Phases out;
  auto ctx = base::Context::Background();
  auto opened = kvstore::DB::Open(ctx, stack.DBPath());
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().Text().c_str());
    return out;
  }
  auto store = std::make_shared<kvstore::Store>(**opened);
  auto agent = hostlink::AgentClient::New(stack.Socket());
  auto clock = std::make_shared<base::SystemClock>();
  usecase::node::QueryService query(store, agent, agent, clock);
  std::vector<double> s, a, m, e;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto stored = query.loadStoredAggregates(ctx);
    auto t1 = Clock::now();
    auto live = query.loadLiveState(ctx);
    auto t2 = Clock::now();
    if (!stored || !live) {
      std::fprintf(stderr, "list steps failed\n");
      return out;
    }
    auto rows = usecase::node::QueryService::buildList(*stored, *live, clock->Now());
    auto t3 = Clock::now();
    net::Request req;
    net::Response res = response::WriteData(req, base::json::Encode(rows));
    auto t4 = Clock::now();
    s.push_back(millis(t1 - t0));
    a.push_back(millis(t2 - t1));
    m.push_back(millis(t3 - t2));
    e.push_back(millis(t4 - t3));
    out.rows = rows.size();
    out.bytes = res.body.size();
  }
  // List itself reuses the stored side it decoded last while the store has not changed: the
  // list a caller gets when nothing was written between two lists.
  std::vector<double> l;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!query.List(ctx)) {
      std::fprintf(stderr, "list failed\n");
      return out;
    }
    l.push_back(millis(Clock::now() - t0));
  }
  out.listed = median(l);
  query.ForgetKept();
  const double nothing = allocatedMiB();
  if (!query.List(ctx)) return out;
  const double plain = allocatedMiB();
  usecase::node::ListQuery first_page;
  first_page.limit = 100;
  auto kept = query.RecentList(ctx);
  if (!kept) return out;
  (void)(*kept)->Page(first_page);
  kept->reset();  // held by the query alone
  out.kept_plain_mib = plain - nothing;
  out.kept_page_mib = allocatedMiB() - plain;
  out.store = median(s);
  out.agent = median(a);
  out.merge = median(m);
  out.encode = median(e);
  out.ok = true;
  (void)(*opened)->Close();
  return out;
}

void reportPhases(int nodes, const Phases& p) {
  if (!p.ok) {
    info("  list steps", "could not be measured");
    return;
  }
  info("  list steps in-process (median)",
       fmt("store %.2f ms, agent %.2f ms, merge %.2f ms", p.store, p.agent, p.merge) +
           fmt(", encode %.2f ms; sum %.2f ms", p.encode, p.store + p.agent + p.merge + p.encode));
  info("  List in-process, store unchanged (median)", fmt("%.2f ms", p.listed));
  info("  kept in-process: plain list, + a page", fmt("%.1f MiB, + %.1f MiB", p.kept_plain_mib,
                                                      p.kept_page_mib));
  info("  per node", fmt("%.2f us; %.0f rows, %.0f bytes",
                         1000.0 * (p.store + p.agent + p.merge + p.encode) / nodes,
                         static_cast<double>(p.rows), static_cast<double>(p.bytes)));
}

// The healthz rate of vpndeck against the minimal Beast server, alternating, 64 connections.
void healthzRatio(int panel_port, int peer_port, pid_t pid, long& peak) {
  double panel = 0, peer = 0;
  for (int round = 0; round < 2; ++round) {
    LoadResult a = load(panel_port, "/healthz", 64, 3, pid, peak);
    long unused = 0;
    LoadResult b = load(peer_port, "/healthz", 64, 3, -1, unused);
    info("  GET /healthz 64 conns, vpndeck", describe(a));
    info("  GET /healthz 64 conns, Beast peer", describe(b));
    panel += a.rate;
    peer += b.rate;
  }
  double ratio = peer > 0 ? panel / peer : 0;
  line("GET /healthz, 64 connections", fmt("%.2f x the Beast peer", ratio), ">= 0.90 x",
       ratio >= 0.9);
}

// POST /api/v1/nodes → the job's "succeeded", a few times.
void createToJob(int port) {
  net::Client client({.timeout = std::chrono::seconds(30)});
  std::vector<double> lags;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    auto r =
        client.Do(base::Context::Background(),
                  post(port, "/api/v1/nodes",
                       "{\"code\":\"lag" + std::to_string(i) +
                           "\",\"display_name\":\"Lag\",\"host\":\"vpn.example.net\",\"route\":"
                           "{\"remote_subnet\":\"10.200." +
                           std::to_string(i) + ".0/24\"}}"));
    std::string job = jobOf(r);
    if (job.empty()) {
      std::printf("create failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
      continue;
    }
    if (waitJob(client, port, job) != "succeeded") {
      std::printf("node job %s did not succeed\n", job.c_str());
      continue;
    }
    lags.push_back(millis(Clock::now() - t0));
  }
  double p50 = median(lags);
  line("POST /api/v1/nodes -> job succeeded", fmt("p50 %.1f ms (%.0f runs)", p50, lags.size()),
       "p50 <= 5 ms", !lags.empty() && p50 <= 5);
}

// 1,000 port forwards on the stored nodes: the preview with all of them waiting, the apply, the
// preview once they are live, and the node list beside them (stored, then live).
void portForwards(int port, pid_t pid, long& peak) {
  net::Client client({.timeout = std::chrono::seconds(60)});
  auto listed = client.Do(base::Context::Background(), get(port, "/api/v1/nodes"));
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
                       post(port, "/api/v1/nat/rules",
                            "{\"node_id\":\"" + node +
                                "\",\"name\":\"bench\",\"external_ip\":"
                                "\"203.0.113.5\",\"external_port\":" +
                                std::to_string(10000 + k) + ",\"destination_ip\":\"" + destination +
                                "\",\"destination_port\":554,\"enabled\":true}"));
    if (!r || r->status != 202) ++failed;
  }
  info("POST /api/v1/nat/rules x 1,000",
       fmt("%.1f s (%.0f failed)", std::chrono::duration<double>(Clock::now() - t0).count(),
           failed));

  auto previews = [&](const char* what) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < 10; ++i) {
      auto t = Clock::now();
      auto r = client.Do(base::Context::Background(), get(port, "/api/v1/nat/actions/preview"));
      ms.push_back(millis(Clock::now() - t));
      if (r && r->status == 200) bytes = r->body.size();
      peak = std::max(peak, testsupport::ResidentKiB(pid));
    }
    info(std::string("GET /api/v1/nat/actions/preview, ") + what,
         fmt("median %.1f ms, %.0f bytes", median(ms), static_cast<double>(bytes)));
  };
  previews("1,000 waiting");
  LoadResult waiting = load(port, "/api/v1/nodes", 1, 5, pid, peak);
  line("GET /api/v1/nodes 1,000 + 1,000 fw (stored)", describe(waiting), "p50 <= 12 ms",
       waiting.answers > 0 && waiting.p50 <= 12);

  t0 = Clock::now();
  std::string job =
      jobOf(client.Do(base::Context::Background(),
                      post(port, "/api/v1/nat/actions/apply", "{\"reason\":\"bench\"}")));
  std::string status = job.empty() ? "not queued" : waitJob(client, port, job);
  info("POST /api/v1/nat/actions/apply -> job " + status,
       fmt("%.1f ms", millis(Clock::now() - t0)));
  previews("1,000 live");
  LoadResult live = load(port, "/api/v1/nodes", 1, 5, pid, peak);
  line("GET /api/v1/nodes 1,000 + 1,000 fw (live)", describe(live), "p50 <= 12 ms",
       live.answers > 0 && live.p50 <= 12);
}

}  // namespace

int main(int argc, char** argv) {
  base::KeepLargeBlocksInOneArena();  // the in-process steps allocate as vpndeck does
  // "api_bench [directory] [tokens|metrics]": "tokens" measures the cost of a token alone,
  // "metrics" the metrics page alone.
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool tokens_only = std::erase(args, "tokens") > 0;
  const bool metrics_only = std::erase(args, "metrics") > 0;
  fs::path bin = !args.empty() ? fs::path(args[0]) : fs::path(argv[0]).parent_path();
  if (metrics_only) {
    std::printf("--- 1000 nodes, GET /metrics only\n");
    Stack stack(bin, 1000);
    if (!stack.StartPanel() || stack.MakeLive() < 1000) return 1;
    metricsScrapes(stack.port(), stack.pid(), 1000);
    return 0;
  }
  if (tokens_only) {
    std::printf("--- 1000 nodes, the node list with a token\n");
    Stack stack(bin, 1000);
    if (!stack.StartPanel() || stack.MakeLive() < 1000) return 1;
    tokenCost(stack.port(), stack.pid());
    return 0;
  }

  const int peer_port = testsupport::FreeLoopbackPort();
  const fs::path peer_log =
      fs::temp_directory_path() / ("api-bench-peer-" + std::to_string(::getpid()) + ".log");
  testsupport::ChildProcess peer((bin / "healthz_peer").string(),
                                 {"HEALTHZ_PEER_PORT=" + std::to_string(peer_port)}, {},
                                 peer_log.string());
  {
    net::Client client({.timeout = std::chrono::seconds(5)});
    if (!waitUp(client, peer_port, "/healthz")) {
      std::fprintf(stderr, "healthz_peer did not come up:\n%s\n", peer.Log().c_str());
      return 1;
    }
  }

  double p50_1k = 0;
  for (int nodes : {100, 1000, 10000}) {
    std::printf("--- %d nodes\n", nodes);
    Stack stack(bin, nodes);
    if (!stack.StartPanel()) return 1;
    info("  vpndeck start with seeding", fmt("%.0f ms", stack.StartMillis()));
    int live = stack.MakeLive();
    info("  units the agent lists", std::to_string(live));
    if (live < nodes) return 1;

    long peak = 0;
    LoadResult one =
        load(stack.port(), "/api/v1/nodes", 1, nodes >= 10000 ? 10 : 5, stack.pid(), peak);
    const std::string what = "GET /api/v1/nodes " + std::to_string(nodes) + " nodes, 1 caller";
    if (nodes == 100) {
      info(what, describe(one));
    } else if (nodes == 1000) {
      p50_1k = one.p50;
      line(what, describe(one), "p50 <= 8 ms", one.answers > 0 && one.p50 <= 8);
      tokenCost(stack.port(), stack.pid());
    } else {
      line(what, describe(one), "p50 <= 80 ms", one.answers > 0 && one.p50 <= 80);
      double ratio = p50_1k > 0 ? one.p50 / p50_1k : 0;
      line("  10,000 / 1,000 nodes p50", fmt("%.1f x", ratio), "<= 12 x (linear)",
           ratio > 0 && ratio <= 12);
      largeListReads(stack.port(), stack.pid());
    }

    stack.StopPanel();
    reportPhases(nodes, measurePhases(stack, nodes >= 10000 ? 7 : 21));
    if (nodes != 1000) continue;

    // A fresh vpndeck over the same store: memory, concurrency, healthz, jobs, forwards.
    if (!stack.StartPanel()) return 1;
    net::Client client({.timeout = std::chrono::seconds(30)});
    (void)client.Do(base::Context::Background(), get(stack.port(), "/api/v1/nodes"));
    // Idle: vpndeck gives back what requests left behind once it has had none for a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle = testsupport::ResidentKiB(stack.pid());
    line("vpndeck RSS idle", fmt("%.1f MiB", miB(idle)), "<= 10 MiB", miB(idle) <= 10);
    metricsScrapes(stack.port(), stack.pid(), nodes);
    long load_peak = idle;
    LoadResult sixteen = load(stack.port(), "/api/v1/nodes", 16, 10, stack.pid(), load_peak);
    line("GET /api/v1/nodes 1,000 nodes, 16 callers", describe(sixteen), ">= 300 req/s",
         sixteen.rate >= 300);
    line("vpndeck RSS peak, 16 callers listing", fmt("%.1f MiB", miB(load_peak)), "<= 40 MiB",
         miB(load_peak) <= 40);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after = testsupport::ResidentKiB(stack.pid());
    line("vpndeck RSS 10 s after the load", fmt("%.1f MiB", miB(after)), "<= 2 x idle",
         after <= 2 * idle);
    LoadResult eight = load(stack.port(), "/api/v1/nodes", 8, 5, stack.pid(), peak);
    line("GET /api/v1/nodes 1,000 nodes, 8 callers", describe(eight), ">= 300 req/s",
         eight.rate >= 300);
    healthzRatio(stack.port(), peer_port, stack.pid(), peak);
    createToJob(stack.port());
    portForwards(stack.port(), stack.pid(), peak);
    info("vpndeck RSS peak over the whole 1,000 run", fmt("%.1f MiB", miB(peak)));
  }

  // The node list when the agent reads a real host: 1,000 units on the host-acting executor.
  {
    std::printf("--- 1000 nodes, host-acting executor, 5 ms per tool run\n");
    Stack stack(bin, 1000, Stack::Executor::kSystem);
    if (!stack.StartPanel()) return 1;
    const int live = stack.Listed();
    info("  units the agent lists", std::to_string(live));
    if (live < 1000) return 1;
    long peak = 0;
    LoadResult one = load(stack.port(), "/api/v1/nodes", 1, 5, stack.pid(), peak);
    line("GET /api/v1/nodes 1,000 units, 1 caller", describe(one), "p50 <= 150 ms",
         one.answers > 0 && one.p50 <= 150);
  }
  peer.Signal(SIGTERM);
  peer.Wait(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove(peer_log, ec);
  return 0;
}
