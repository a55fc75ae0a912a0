// Debian's Prometheus server scrapes a real controller: both programs on the memory executor, two
// nodes made through the API, the API token required, and a Prometheus on loopback (its own
// directory, free ports, a one-second scrape interval) whose query API must then give one
// vpndeck_node_up series per node. The test stops Prometheus itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "e2e/programs.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "prometheus-scrape-token";

// The series a Prometheus query answers, labels joined as "node_id=…,code=…" → value.
std::map<std::string, std::string> series(const base::json::Value& answer) {
  std::map<std::string, std::string> out;
  const base::json::Value* data = answer.Find("data");
  const base::json::Value* result = data ? data->Find("result") : nullptr;
  if (result == nullptr) return out;
  for (const base::json::Value& s : result->Items()) {
    const base::json::Value* metric = s.Find("metric");
    const base::json::Value* value = s.Find("value");
    if (metric == nullptr || value == nullptr || value->Items().size() != 2) continue;
    std::string key = Programs::Field(*metric, {"node_id"}) + "," +
                      Programs::Field(*metric, {"code"}) + "," + Programs::Field(*metric, {"job"});
    out[key] = value->Items()[1].Text();
  }
  return out;
}

TEST(PrometheusTest, ScrapesTheNodesOfARealController) {
  Programs programs("prometheus");
  std::string why;
  ASSERT_TRUE(
      programs.Start(why, {"VPNDECK_API_TOKEN=" + std::string(kToken), "VPNDECK_WATCH=off"}))
      << why;
  programs.UseToken(kToken);
  int subnet = 0;
  for (const std::string code : {"office", "branch"}) {
    net::Response created =
        programs.Call("POST", "/api/v1/nodes",
                      R"({"code":")" + code + R"(","display_name":")" + code +
                          R"(","host":"vpn.example.net","route":{"remote_subnet":"10.)" +
                          std::to_string(++subnet) + R"(.0.0/24"}})");
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string job = Programs::Field(Programs::Json(created), {"data", "job_id"});
    EXPECT_EQ(Programs::Field(programs.WaitJob(job), {"status"}), "succeeded");
  }

  const std::filesystem::path dir = programs.Dir() / "prometheus";
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  scrape_timeout: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: vpndeck\n"
                                           "    authorization:\n"
                                           "      credentials: "
                                        << kToken
                                        << "\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:"
                                        << programs.Port() << "']\n";
  const int port = testsupport::FreeLoopbackPort();
  testsupport::ChildProcess prometheus(
      "prometheus",
      {"--config.file=" + (dir / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
      {}, {}, (dir / "prometheus.log").string());
  ASSERT_TRUE(prometheus.Started()) << "prometheus did not start (scripts/setup installs it)";

  net::Client client({.timeout = 5s});
  auto query = [&](const std::string& q) {
    net::Request req;
    req.target = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + q;
    auto resp = client.Do(base::Context::Background(), req);
    return resp && resp->status == 200 ? series(Programs::Json(*resp))
                                       : std::map<std::string, std::string>{};
  };
  const std::map<std::string, std::string> want = {
      {"sstp_branch,branch,vpndeck", "1"},
      {"sstp_office,office,vpndeck", "1"},
  };
  std::map<std::string, std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       got != want && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    got = query("vpndeck_node_up");
  }
  EXPECT_EQ(got, want) << prometheus.Log();
  // The target itself is healthy: the whole page parsed, under the token.
  EXPECT_EQ(query("up"),
            (std::map<std::string, std::string>{{"<missing>,<missing>,vpndeck", "1"}}));

  prometheus.Signal(SIGTERM);
  EXPECT_EQ(prometheus.Wait(20s), 0) << prometheus.Log();
}

}  // namespace
}  // namespace e2e
