// recovery_bench: the restore and the bulk import against vpndeck on hostkeep's memory executor,
// and the configuration history's store growth in this process, each figure with its goal. Run
// on demand from a release build:
//   build/release/bin/recovery_bench [directory of hostkeep and vpndeck]
//
// Three runs of each, every run on a fresh store:
//   - POST /api/v1/system/actions/restore of a document of 1,000 nodes and 1,000 port forwards,
//     to its 202 (goal: 2 s); its dry run, to its 200, beside;
//   - POST /api/v1/nodes/actions/import of 1,000 CSV rows with dry_run=false, to its 202
//     (goal: 1 s).
// Then on a store file of its own, with the same 1,000 nodes and 1,000 forwards: 250 changes of
// one node, each followed by a history entry, with the history bucket's bytes and the file's size
// after 100, 150 and 250 entries (goal: no growth once 100 entries are kept) and the time one
// entry takes; and, for the worst case, 150 restores that each rewrite every one of 200 nodes,
// whose history is bounded by 100 times the records such a change rewrites. The machine is
// shared: read the figures with what else ran at the time.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "domain/node_aggregate.h"
#include "net/client.h"
#include "storage/kvstore/config_history_repository.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"
#include "support/process.h"
#include "usecase/history/recorder.h"
#include "usecase/node/command_service.h"
#include "usecase/recovery/document.h"
#include "usecase/recovery/restore_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void line(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("%-52s %-34s goal %-22s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
              met ? "met" : "NOT MET");
  std::fflush(stdout);
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

std::string subnetOf(int i) {
  return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
}

// A document of `nodes` nodes, as the create command makes them, and one port forward per node
// when `forwards`; every description reads `description`.
usecase::recovery::ConfigDocument benchDocument(int nodes, bool forwards,
                                                const std::string& description) {
  usecase::recovery::ConfigDocument doc;
  const base::Time now = base::Time::FromUnixNano(1718000000000000000);
  doc.installation_id = "bench";
  doc.revision = "snapshot_1718000000000000000";
  doc.created_at = now;
  doc.version = "v1";
  doc.meta.reason = "export";
  for (int i = 0; i < nodes; ++i) {
    domain::NewNode in;
    in.Code = "bench" + std::to_string(i);
    in.DisplayName = "Bench " + std::to_string(i);
    in.Host = "vpn" + std::to_string(i) + ".example.net";
    in.Password = "secret-" + std::to_string(i);
    in.Description = description;
    in.Route.RemoteSubnet = subnetOf(i);
    in.Monitor.Enabled = true;
    domain::NodeAggregate a = domain::NodeAggregate::Create(in, in.Code, now);
    doc.nodes.push_back(
        {.node = a.node, .service = a.service, .route = a.route, .monitor_policy = a.monitor});
    if (!forwards) continue;
    domain::NATRule r;
    r.ID = "nat_patch_" + std::to_string(1718000000000000000 + i);
    r.NodeID = a.ID();
    r.Name = "forward " + std::to_string(i);
    r.ExternalIP = "203.0.113.5";
    r.ExternalPort = r.SortOrder = 10000 + i;
    r.Protocol = "tcp";
    r.DestinationIP = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".5";
    r.DestinationPort = 80;
    r.Purpose = "http";
    r.LifecycleStatus = "active";
    r.VerificationStatus = "pending_apply";
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = now;
    r.Version = 1;
    doc.nat_rules.push_back(r);
  }
  std::sort(doc.nodes.begin(), doc.nodes.end(),
            [](const auto& a, const auto& b) { return a.node.ID < b.node.ID; });
  std::sort(doc.nat_rules.begin(), doc.nat_rules.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return doc;
}

std::string restoreBody(const usecase::recovery::SealedDocument& sealed, bool dry_run) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("document");
  w.Raw(sealed.text);
  w.Key("hash");
  w.String(sealed.hash);
  w.Key("dry_run");
  w.Bool(dry_run);
  w.EndObject();
  return w.Take();
}

// hostkeep on the memory executor and vpndeck on a fresh store in a directory of their own.
class Programs {
 public:
  Programs(const fs::path& bin, const std::string& name)
      : dir_(fs::temp_directory_path() /
             ("recovery-bench-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string socket = (dir_ / "hostkeep.sock").string();
    agent_ = std::make_unique<testsupport::ChildProcess>(
        (bin / "hostkeep").string(),
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=memory"}, kDrop,
        (dir_ / "hostkeep.log").string());
    testsupport::WaitForUnixSocket(socket, std::chrono::seconds(5));
    port_ = testsupport::FreeLoopbackPort();
    panel_ = std::make_unique<testsupport::ChildProcess>(
        (bin / "vpndeck").string(),
        std::vector<std::string>{"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "VPNDECK_DB_PATH=" + (dir_ / "panel.db").string(),
                                 "HOSTKEEP_SOCKET=" + socket,
                                 "VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string()},
        kDrop, (dir_ / "vpndeck.log").string());
    for (int i = 0; i < 1500 && !up_; ++i) {
      auto r = Call("GET", "/healthz", "", "");
      up_ = r && r->status == 200;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Programs() {
    for (auto* p : {&panel_, &agent_}) {
      (*p)->Signal(SIGTERM);
      (*p)->Wait(std::chrono::seconds(15));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool Up() const { return up_; }
  std::string Log() const { return panel_->Log(); }

  base::Result<net::Response> Call(const std::string& method, const std::string& path,
                                   std::string body, const std::string& content_type) {
    net::Request r;
    r.method = method;
    r.target = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    return client_.Do(base::Context::Background(), r);
  }

 private:
  inline static const std::vector<std::string> kDrop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
  fs::path dir_;
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<testsupport::ChildProcess> agent_, panel_;
  net::Client client_{{.timeout = std::chrono::seconds(60)}};
};

// The time of one call to its `status`, -1 when the answer is another.
double timed(Programs& p, const std::string& path, const std::string& body,
             const std::string& content_type, int status) {
  auto t0 = Clock::now();
  auto r = p.Call("POST", path, body, content_type);
  const double ms = millis(Clock::now() - t0);
  if (!r || r->status != status) {
    std::fprintf(stderr, "%s answered %d: %.300s\n", path.c_str(), r ? r->status : 0,
                 r ? r->body.c_str() : r.error().Text().c_str());
    return -1;
  }
  return ms;
}

// Runs `run` three times; "a / b / c ms", and whether each run met `goal_ms`.
void threeRuns(const std::string& what, double goal_ms, const std::function<double(int)>& run) {
  std::string figures;
  bool met = true;
  for (int i = 0; i < 3; ++i) {
    const double ms = run(i);
    met = met && ms >= 0 && ms <= goal_ms;
    figures += (i ? " / " : "") + fmt("%.0f", ms);
  }
  line(what, figures + " ms", fmt("<= %.0f ms each", goal_ms), met);
}

// The bytes of every key and value under the history bucket.
std::uint64_t historyBytes(kvstore::DB& db) {
  std::uint64_t bytes = 0;
  std::function<base::Status(engine::Bucket&)> walk = [&](engine::Bucket& b) -> base::Status {
    engine::Cursor c = b.NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      bytes += c.key().size() + c.value().size();
      if (c.IsBucket()) {
        ASSIGN_OR_RETURN(engine::Bucket * child, b.GetBucket(c.key()));
        RETURN_IF_ERROR(walk(*child));
      }
    }
    return c.status();
  };
  (void)db.View(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * root, tx.GetBucket(kvstore::kConfigHistoryBucket));
    return root ? walk(*root) : base::Ok();
  });
  return bytes;
}

double mib(std::uint64_t bytes) { return bytes / (1024.0 * 1024.0); }

// A store file with the document restored into it, and the history recorder over it.
struct Controller {
  explicit Controller(const fs::path& path)
      : db(std::move(*kvstore::DB::Open(base::Context::Background(), path.string()))),
        store(std::make_shared<kvstore::Store>(*db)),
        clock(std::make_shared<base::FixedClock>(base::Time::FromUnixNano(1718000000000000000))),
        restore(store, clock, ""),
        nodes(store, clock),
        history(store, clock, "bench", std::make_shared<base::Logger>()) {}

  bool Restore(const usecase::recovery::ConfigDocument& doc) {
    Tick();
    const usecase::recovery::SealedDocument sealed = usecase::recovery::Seal(doc, "");
    auto out = restore.Restore(base::Context::Background(),
                               {.document = sealed.text, .hash = sealed.hash});
    return out && out->problems.empty();
  }
  void Tick() { clock->Set(clock->Now().Add(std::chrono::milliseconds(1))); }

  std::unique_ptr<kvstore::DB> db;
  std::shared_ptr<kvstore::Store> store;
  std::shared_ptr<base::FixedClock> clock;
  usecase::recovery::RestoreService restore;
  usecase::node::CommandService nodes;
  usecase::history::HistoryRecorder history;
};

void historyGrowth(const fs::path& dir) {
  Controller c(dir / "history.db");
  if (!c.Restore(benchDocument(1000, true, ""))) {
    std::fprintf(stderr, "restore into the history store failed\n");
    return;
  }
  std::vector<double> entry_ms;
  std::uint64_t at100 = 0, at150 = 0, at250 = 0;
  std::uintmax_t file100 = 0, file250 = 0;
  for (int i = 1; i <= 250; ++i) {
    c.Tick();
    // Each of the first 250 nodes changes once, at version 1.
    const std::string id = "sstp_bench" + std::to_string(i);
    auto node = c.nodes.Update(base::Context::Background(), id,
                               {.Version = 1, .Description = "change " + std::to_string(i)});
    if (!node) {
      std::fprintf(stderr, "update %s: %s\n", id.c_str(), node.error().Text().c_str());
      return;
    }
    c.Tick();
    auto t0 = Clock::now();
    auto entry = c.history.Record(base::Context::Background(), "node.update");
    entry_ms.push_back(millis(Clock::now() - t0));
    if (!entry || !*entry) {
      std::fprintf(stderr, "history entry %d was not taken\n", i);
      return;
    }
    if (i == 100) {
      at100 = historyBytes(*c.db);
      file100 = fs::file_size(dir / "history.db");
    }
    if (i == 150) at150 = historyBytes(*c.db);
    if (i == 250) {
      at250 = historyBytes(*c.db);
      file250 = fs::file_size(dir / "history.db");
    }
  }
  std::sort(entry_ms.begin(), entry_ms.end());
  line("history entry, 1,000 nodes + 1,000 forwards (p50)",
       fmt("%.1f ms (p99 %.1f ms)", entry_ms[entry_ms.size() / 2],
           entry_ms[entry_ms.size() * 99 / 100]),
       "none (on a worker)", true);
  line("history bytes after 100 / 150 / 250 one-node changes",
       fmt("%.2f / %.2f / %.2f MiB", mib(at100), mib(at150), mib(at250)), "no growth past 100",
       at250 <= at100 + at100 / 20);
  line("store file after 100 / 250 entries", fmt("%.1f / %.1f MiB", mib(file100), mib(file250)),
       "no growth past 100", file250 <= file100 + file100 / 10);

  // The worst case: every entry rewrites every node (200 of them).
  Controller w(dir / "worst.db");
  std::uint64_t w100 = 0, w150 = 0;
  for (int i = 1; i <= 150; ++i) {
    if (!w.Restore(benchDocument(200, false, "pass " + std::to_string(i)))) {
      std::fprintf(stderr, "worst-case restore %d failed\n", i);
      return;
    }
    w.Tick();
    if (!w.history.Record(base::Context::Background(), "system.restore")) return;
    if (i == 100) w100 = historyBytes(*w.db);
    if (i == 150) w150 = historyBytes(*w.db);
  }
  const std::uint64_t per_entry = w100 / 100;
  line("worst case: 200 nodes rewritten per entry, 100 / 150",
       fmt("%.1f / %.1f MiB (%.0f KiB an entry)", mib(w100), mib(w150), per_entry / 1024.0),
       "no growth past 100", w150 <= w100 + w100 / 20);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path();
  const usecase::recovery::SealedDocument doc =
      usecase::recovery::Seal(benchDocument(1000, true, ""), "");
  std::printf("document of 1,000 nodes and 1,000 forwards: %.2f MiB\n", mib(doc.text.size()));

  threeRuns("restore 1,000 nodes + 1,000 forwards, dry run", 2000, [&](int i) {
    Programs p(bin, "dry" + std::to_string(i));
    if (!p.Up()) return -1.0;
    return timed(p, "/api/v1/system/actions/restore", restoreBody(doc, true), "", 200);
  });
  threeRuns("restore 1,000 nodes + 1,000 forwards, to 202", 2000, [&](int i) {
    Programs p(bin, "restore" + std::to_string(i));
    if (!p.Up()) {
      std::fprintf(stderr, "vpndeck did not come up:\n%s\n", p.Log().c_str());
      return -1.0;
    }
    return timed(p, "/api/v1/system/actions/restore", restoreBody(doc, false), "", 202);
  });

  std::string csv = "code,display_name,host,password,route.remote_subnet,monitor.enabled\n";
  for (int i = 0; i < 1000; ++i) {
    csv += "site" + std::to_string(i) + ",Site " + std::to_string(i) + ",vpn" + std::to_string(i) +
           ".example.net,pw" + std::to_string(i) + "," + subnetOf(i) + ",true\n";
  }
  threeRuns("import 1,000 CSV rows, to 202", 1000, [&](int i) {
    Programs p(bin, "import" + std::to_string(i));
    if (!p.Up()) return -1.0;
    return timed(p, "/api/v1/nodes/actions/import?dry_run=false", csv, "text/csv", 202);
  });

  const fs::path dir = fs::temp_directory_path() / ("recovery-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  historyGrowth(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
