// The metrics page over a real store and an in-process host: which series each node gets, what
// a scrape costs, and what is left when the agent or the store fails.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>

#include "domain/values.h"
#include "support/metrics_host.h"
#include "support/store_env.h"
#include "usecase/metrics/node_facts.h"
#include "usecase/metrics/scrape_service.h"
#include "version/version.h"

namespace usecase::metrics {
namespace {

using testsupport::TestNow;

// Counts the transactions the page opens.
class CountingStore final : public repository::Store {
 public:
  explicit CountingStore(std::shared_ptr<repository::Store> inner) : inner_(std::move(inner)) {}
  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override {
    ++views;
    if (fail) return base::Fail("store unreadable");
    return inner_->View(ctx, fn);
  }
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override {
    ++updates;
    return inner_->Update(ctx, fn);
  }
  std::atomic<int> views{0}, updates{0};
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<repository::Store> inner_;
};

class FixedTally final : public port::RestartTally {
 public:
  std::map<std::string, std::uint64_t, std::less<>> RestartsQueued() const override {
    return {{"sstp_main", 2}, {"sstp_deleted", 5}};
  }
};

// Every sample line of the page, "name{labels}" → value; fails the test on a line that is not
// a comment or a sample, and on a series written twice.
std::map<std::string, std::string> samples(const std::string& page) {
  static const std::regex kSample(
      R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*",?)*\})?) (\S+)$)re");
  std::map<std::string, std::string> out;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    EXPECT_TRUE(out.emplace(m[1], m[5]).second) << "written twice: " << m[1];
  }
  return out;
}

std::string node(const std::string& family, const std::string& id, const std::string& code,
                 const std::string& extra = "") {
  return family + "{node_id=\"" + id + "\",code=\"" + code + "\"" + extra + "}";
}

class ScrapeTest : public ::testing::Test {
 protected:
  // A stored node with its service and runtime state.
  void Store(const std::string& id, const std::string& code, const std::string& status,
             const std::string& desired = "running") {
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = id, .Code = code, .DisplayName = code, .Version = 1}));
    ASSERT_TRUE(s_.services->Save(ctx_, {.ID = id + ":service",
                                         .NodeID = id,
                                         .SystemdUnitName = id + ".service",
                                         .DesiredState = desired,
                                         .Version = 1}));
    ASSERT_TRUE(s_.runtimes->Save(ctx_, {.ID = id + ":runtime",
                                         .NodeID = id,
                                         .SystemdState = "inactive",
                                         .EffectiveStatus = status,
                                         .PPPInterface = "ppp9",
                                         .RoutePresentActual = status == "healthy",
                                         .LastSuccessAt = base::Time::FromUnix(1700000000),
                                         .Version = 1}));
  }
  ScrapeService Service(ScrapeSources extra = {}) {
    extra.store = store_;
    extra.nodes = extra.nodes ? extra.nodes : host_;
    extra.host = host_;
    extra.clock = clock_;
    return ScrapeService(std::move(extra));
  }
  std::string Scrape(ScrapeService& s) {
    auto page = s.Scrape(ctx_);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : "";
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>(s_.store);
  std::shared_ptr<testsupport::MetricsHost> host_ = std::make_shared<testsupport::MetricsHost>();
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(ScrapeTest, EveryNodeOfTheListWithItsSeries) {
  Store("sstp_main", "main", "degraded");            // live and healthy now
  Store("sstp_gone", "gone", "degraded");            // stored only
  Store("sstp_held", "held", "healthy", "stopped");  // live, but the administrator stopped it
  domain::LiveNode main{.NodeID = "sstp_main",
                        .UnitName = "sstpMain.service",
                        .SystemdState = "active",
                        .RemoteSubnet = "10.1.0.0/24",
                        .PPPInterface = "ppp0",
                        .RoutePresentActual = true};
  domain::LiveNode held = main;
  held.NodeID = "sstp_held";
  held.PPPInterface = "ppp1";
  domain::LiveNode branch{
      .NodeID = "sstp_branch", .UnitName = "sstpBranch.service", .SystemdState = "activating"};
  domain::LiveNode agent_unit{
      .NodeID = "hostkeep", .UnitName = "hostkeep.service", .SystemdState = "active"};
  host_->SetNodes({main, held, branch, agent_unit, main});  // the duplicate counts once
  host_->SetMetrics({.CPUUsagePct = 25,
                     .MemoryUsedBytes = 100,
                     .MemoryTotalBytes = 400,
                     .DiskUsedBytes = 3,
                     .DiskTotalBytes = 9,
                     .Interfaces = {{.Name = "eth0", .RxBytes = 11, .TxBytes = 22},
                                    {.Name = "ppp0", .RxBytes = 1000, .TxBytes = 2000},
                                    {.Name = "wlan0"}}});  // no counters from this agent
  ScrapeService service = Service({.restarts = std::make_shared<FixedTally>()});
  auto s = samples(Scrape(service));

  const std::string now = "1718000000.1234567";  // TestNow(), to a double's precision
  std::map<std::string, std::string> want = {
      {node("vpndeck_node_up", "sstp_branch", "sstp_branch"), "0"},
      {node("vpndeck_node_up", "sstp_gone", "gone"), "0"},
      {node("vpndeck_node_up", "sstp_held", "held"), "0"},
      {node("vpndeck_node_up", "sstp_main", "main"), "1"},
      {node("vpndeck_node_status", "sstp_main", "main", ",status=\"healthy\""), "1"},
      {node("vpndeck_node_status", "sstp_main", "main", ",status=\"degraded\""), "0"},
      {node("vpndeck_node_status", "sstp_held", "held", ",status=\"stopped\""), "1"},
      {node("vpndeck_node_status", "sstp_gone", "gone", ",status=\"degraded\""), "1"},
      {node("vpndeck_node_status", "sstp_branch", "sstp_branch", ",status=\"activating\""), "1"},
      {node("vpndeck_node_route_present", "sstp_main", "main"), "1"},
      {node("vpndeck_node_route_present", "sstp_gone", "gone"), "0"},
      {node("vpndeck_node_route_present", "sstp_branch", "sstp_branch"), "0"},
      {node("vpndeck_node_receive_bytes_total", "sstp_main", "main"), "1000"},
      {node("vpndeck_node_transmit_bytes_total", "sstp_main", "main"), "2000"},
      {node("vpndeck_node_restarts_total", "sstp_main", "main"), "2"},
      {node("vpndeck_node_restarts_total", "sstp_gone", "gone"), "0"},
      {node("vpndeck_node_last_success_timestamp_seconds", "sstp_main", "main"), now},
      {node("vpndeck_node_last_success_timestamp_seconds", "sstp_gone", "gone"), "1700000000"},
      {"vpndeck_agent_up", "1"},
      {"vpndeck_host_cpu_usage_ratio", "0.25"},
      {"vpndeck_host_memory_used_bytes", "100"},
      {"vpndeck_host_memory_total_bytes", "400"},
      {"vpndeck_host_disk_used_bytes", "3"},
      {"vpndeck_host_disk_total_bytes", "9"},
      {"vpndeck_host_network_receive_bytes_total{interface=\"eth0\"}", "11"},
      {"vpndeck_host_network_transmit_bytes_total{interface=\"ppp0\"}", "2000"},
  };
  for (const auto& [series, value] : want) {
    auto found = s.find(series);
    if (found == s.end()) {
      ADD_FAILURE() << "missing " << series;
    } else {
      EXPECT_EQ(found->second, value) << series;
    }
  }
  for (const std::string& absent : {
           node("vpndeck_node_up", "hostkeep", "hostkeep"),                // the agent's own unit
           node("vpndeck_node_receive_bytes_total", "sstp_held", "held"),  // ppp1 not reported
           node("vpndeck_node_receive_bytes_total", "sstp_gone", "gone"),  // ppp9 not reported
           node("vpndeck_node_last_success_timestamp_seconds", "sstp_branch", "sstp_branch"),
           std::string("vpndeck_host_network_receive_bytes_total{interface=\"wlan0\"}"),
           node("vpndeck_node_restarts_total", "sstp_deleted", "sstp_deleted"),
       }) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  // One status series per known status and node, exactly one of them 1.
  int status_series = 0, current = 0;
  for (const auto& [series, value] : s) {
    if (!series.starts_with("vpndeck_node_status{")) continue;
    ++status_series;
    current += value == "1";
  }
  EXPECT_EQ(status_series, 4 * static_cast<int>(kNodeStatuses.size()));
  EXPECT_EQ(current, 4);
}

TEST_F(ScrapeTest, OneScrapeCostsOneOfEachReadAndOneReadTransaction) {
  Store("sstp_a", "a", "healthy");
  testsupport::FillLiveNodes(*host_, 3);
  ScrapeService service = Service();
  for (int round = 1; round <= 3; ++round) {
    Scrape(service);
    EXPECT_EQ(host_->NodeLists(), round);
    EXPECT_EQ(host_->MetricsReads(), round);
    EXPECT_EQ(store_->views.load(), round);
  }
  EXPECT_EQ(store_->updates.load(), 0);
}

// The stored side is kept between scrapes only while the store has not moved on.
TEST_F(ScrapeTest, AWriteBetweenScrapesIsSeenByTheNext) {
  Store("sstp_a", "a", "healthy");
  ScrapeService service = Service();
  EXPECT_EQ(samples(Scrape(service))[node("vpndeck_node_up", "sstp_a", "a")], "1");
  EXPECT_EQ(samples(Scrape(service))[node("vpndeck_node_up", "sstp_a", "a")], "1");
  ASSERT_TRUE(s_.runtimes->Save(
      ctx_,
      {.ID = "sstp_a:runtime", .NodeID = "sstp_a", .EffectiveStatus = "error", .Version = 2}));
  Store("sstp_b", "b", "healthy");
  auto s = samples(Scrape(service));
  EXPECT_EQ(s[node("vpndeck_node_up", "sstp_a", "a")], "0");
  EXPECT_EQ(s[node("vpndeck_node_up", "sstp_b", "b")], "1");
  service.ForgetKept();
  EXPECT_EQ(samples(Scrape(service))[node("vpndeck_node_up", "sstp_b", "b")], "1");
  EXPECT_EQ(store_->views.load(), 4);
}

TEST_F(ScrapeTest, WithTheAgentDownTheStoredNodesRemain) {
  Store("sstp_a", "a", "healthy");
  Store("sstp_b", "b", "error");
  host_->SetDown(true);
  ScrapeService service = Service();
  auto s = samples(Scrape(service));
  EXPECT_EQ(s["vpndeck_agent_up"], "0");
  EXPECT_EQ(s[node("vpndeck_node_up", "sstp_a", "a")], "1");
  EXPECT_EQ(s[node("vpndeck_node_status", "sstp_b", "b", ",status=\"error\"")], "1");
  for (const auto& [series, value] : s) {
    EXPECT_FALSE(series.starts_with("vpndeck_host_")) << series;
    EXPECT_FALSE(series.starts_with("vpndeck_node_receive_bytes")) << series;
  }
}

TEST_F(ScrapeTest, AFailedStoreReadFailsTheScrape) {
  testsupport::FillLiveNodes(*host_, 2);
  store_->fail = true;
  ScrapeService service = Service();
  auto page = service.Scrape(ctx_);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "store unreadable");
}

// Codes that come from a discovery survey or the host are not the API's checked words.
TEST_F(ScrapeTest, NodeCodesCannotBreakALine) {
  const std::vector<std::string> codes = {"two\nlines",         "quote\"d",     "back\\slash",
                                          "not utf-8 \xff\xfe", "brace} x=\"y", "\r\n# HELP"};
  for (size_t i = 0; i < codes.size(); ++i) {
    Store("sstp_odd" + std::to_string(i), codes[i], "healthy");
  }
  ScrapeService service = Service();
  const std::string page = Scrape(service);
  auto s = samples(page);  // fails on any line that is not a sample or a comment
  int up = 0;
  for (const auto& [series, value] : s) up += series.starts_with("vpndeck_node_up{");
  EXPECT_EQ(up, static_cast<int>(codes.size()));
  EXPECT_TRUE(s.contains(node("vpndeck_node_up", "sstp_odd0", "two\\nlines")));
  EXPECT_TRUE(s.contains(node("vpndeck_node_up", "sstp_odd1", "quote\\\"d")));
  EXPECT_TRUE(
      s.contains(node("vpndeck_node_up", "sstp_odd3", "not utf-8 \xef\xbf\xbd\xef\xbf\xbd")));
}

TEST_F(ScrapeTest, PendingJobsAreCountedFromTheStore) {
  auto job = [&](const std::string& id, const std::string& status, const std::string& message) {
    ASSERT_TRUE(s_.jobs->Save(ctx_, {.ID = id,
                                     .JobType = "node.restart",
                                     .TargetType = "node",
                                     .TargetID = "sstp_a",
                                     .Status = status,
                                     .ErrorMessage = message,
                                     .CreatedAt = TestNow(),
                                     .UpdatedAt = TestNow(),
                                     .Version = 1}));
  };
  job("job_1", "pending", "");
  job("job_2", "pending", "");
  job("job_3", "running", "");
  // A message that quotes a pending job's text is still a failed job.
  job("job_4", "failed", "saw \"status\":\"pending\" in the answer");
  job("job_5", "succeeded", "");
  ScrapeService service = Service();
  EXPECT_EQ(samples(Scrape(service))["vpndeck_jobs_pending"], "2");
}

TEST_F(ScrapeTest, TheRegistryTheStoreFileAndTheProcess) {
  auto registry = std::make_shared<telemetry::Registry>();
  registry->AddCounter("vpndeck_alerts_dropped_total", "Alerts dropped.").Inc(3);
  ScrapeService service =
      Service({.registry = registry,
               .store_file = [] { return StoreFile{.file_bytes = 65536, .free_pages = 7}; },
               .process =
                   [] {
                     return base::Result<telemetry::ProcessStats>(
                         telemetry::ProcessStats{.resident_bytes = 5,
                                                 .open_fds = 6,
                                                 .max_fds = 7,
                                                 .start_time_seconds = 8.5,
                                                 .cpu_seconds = 0.25});
                   }});
  auto s = samples(Scrape(service));
  EXPECT_EQ(s["vpndeck_alerts_dropped_total"], "3");
  EXPECT_EQ(s["vpndeck_store_file_size_bytes"], "65536");
  EXPECT_EQ(s["vpndeck_store_free_pages"], "7");
  EXPECT_EQ(s["process_resident_memory_bytes"], "5");
  EXPECT_EQ(s["process_open_fds"], "6");
  EXPECT_EQ(s["process_start_time_seconds"], "8.5");
  EXPECT_EQ(s["vpndeck_jobs_pending"], "0");
  EXPECT_EQ(s["vpndeck_build_info{version=\"" + std::string(version::Version) + "\",commit=\"" +
              version::Commit + "\",date=\"" + version::Date + "\"}"],
            "1");
}

}  // namespace
}  // namespace usecase::metrics
