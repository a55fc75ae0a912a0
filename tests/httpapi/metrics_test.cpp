// GET /metrics as the controller serves it: the router, the guard and the request counting in
// front of the metrics page, over a real store and an in-process host. One scrape of 1,000 nodes
// goes through Debian's promtool, the Prometheus project's own check of the text format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "httpapi/router/request_guard.h"
#include "httpapi/router/request_metrics.h"
#include "support/fake_host.h"
#include "support/metrics_host.h"
#include "support/store_env.h"
#include "telemetry/registry.h"
#include "usecase/metrics/scrape_service.h"
#include "usecase/token/token_service.h"

extern char** environ;

namespace router {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "scrape-token";

struct ToolRun {
  int exit_code = -1;
  std::string output;
};

// Runs `argv` with standard input from `input` and its output (both streams) collected.
ToolRun runWithInput(std::vector<std::string> argv, const std::string& input) {
  const fs::path dir = fs::temp_directory_path();
  const std::string in = (dir / ("metrics-in-" + std::to_string(::getpid()))).string();
  const std::string out = (dir / ("metrics-out-" + std::to_string(::getpid()))).string();
  std::ofstream(in) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ToolRun run;
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ostringstream text;
  text << std::ifstream(out).rdbuf();
  run.output = text.str();
  fs::remove(in);
  fs::remove(out);
  return run;
}

class MetricsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dependencies deps = testsupport::AllServices(env_, std::make_shared<testsupport::FakeHost>(),
                                                 testsupport::TestClock(),
                                                 std::make_shared<testsupport::RecordingNotices>());
    // The env token, an admin's, puts tokens in force; a viewer's is made besides.
    auto tokens = std::make_shared<usecase::token::TokenService>(env_.store,
                                                                 testsupport::TestClock(), kToken);
    deps.Tokens = tokens;
    auto viewer =
        tokens->Create(base::Context::Background(), {.name = "scraper", .role = "viewer"});
    ASSERT_TRUE(viewer) << viewer.error().Text();
    viewer_ = viewer->secret;
    deps.Metrics = std::make_shared<usecase::metrics::ScrapeService>(
        usecase::metrics::ScrapeSources{.store = env_.store,
                                        .nodes = host_,
                                        .host = host_,
                                        .registry = registry_,
                                        .clock = testsupport::TestClock()});
    service_ = Measured(Guard(New(std::move(deps)), {.tokens = tokens}), *registry_);
  }

  net::Response Call(const std::string& method, const std::string& path,
                     const std::string& accept = "", bool token = true) {
    return CallAs(method, path, token ? kToken : "", accept);
  }
  net::Response CallAs(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& accept = "") {
    net::Request r;
    r.method = method;
    r.target = r.path = path;
    r.remote_addr = "127.0.0.1:40000";
    r.headers.Set("Host", "127.0.0.1:8080");
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    if (!accept.empty()) r.headers.Set("Accept", accept);
    r.ctx = base::Context::Background();
    return service_.handler(r);
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::MetricsHost> host_ = std::make_shared<testsupport::MetricsHost>();
  std::shared_ptr<telemetry::Registry> registry_ = std::make_shared<telemetry::Registry>();
  std::string viewer_;
  net::Service service_;
};

TEST_F(MetricsRouteTest, AnswersTheTextFormatWhateverTheAcceptHeaderAsks) {
  for (const char* accept :
       {"",
        "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
        "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
        "application/"
        "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
        "application/json", "text/html"}) {
    SCOPED_TRACE(accept);
    net::Response res = Call("GET", "/metrics", accept);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(res.body.starts_with("# HELP vpndeck_node_up ")) << res.body.substr(0, 80);
  }
  EXPECT_EQ(Call("HEAD", "/metrics").status, 200);
  net::Response post = Call("POST", "/metrics");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
}

TEST_F(MetricsRouteTest, TheTokenGuardsThePageAndAViewerMayScrape) {
  net::Response res = Call("GET", "/metrics", "", /*token=*/false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body.find("vpndeck_"), std::string::npos);
  EXPECT_EQ(CallAs("GET", "/metrics", "vpd_not-a-token").status, 401);
  res = CallAs("GET", "/metrics", viewer_);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\nvpndeck_agent_up "), std::string::npos);
}

TEST(MetricsRouteUnwiredTest, WithoutThePageTheConsoleAnswersThePath) {
  testsupport::StoreEnv env;
  net::Service service = New(testsupport::AllServices(
      env, std::make_shared<testsupport::FakeHost>(), testsupport::TestClock(),
      std::make_shared<testsupport::RecordingNotices>()));
  net::Request r;
  r.target = r.path = "/metrics";
  r.ctx = base::Context::Background();
  net::Response res = service.handler(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headers.Get("Content-Type").starts_with("text/html"))
      << res.headers.Get("Content-Type");
}

TEST_F(MetricsRouteTest, RequestsAreCountedByRoutePatternNeverByPath) {
  EXPECT_EQ(Call("GET", "/api/v1/nodes/sstp_secret_name").status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/nodes/sstp_other").status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/nodes").status, 400);  // no body
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  EXPECT_EQ(Call("GET", "/some/page/of/the/console").status, 200);
  EXPECT_EQ(Call("PUT", "/healthz").status, 405);  // the router's own answer
  EXPECT_EQ(Call("GET", "/api/v1/jobs", "", /*token=*/false).status, 401);  // the guard's
  EXPECT_EQ(Call("BREW", "/api/v1/jobs").status, 405);
  const std::string page = Call("GET", "/metrics").body;

  for (const char* line : {
           "vpndeck_http_requests_total{method=\"GET\",route=\"/api/v1/nodes/{node_id}\","
           "status=\"4xx\"} 2\n",
           "vpndeck_http_requests_total{method=\"POST\",route=\"/api/v1/nodes\",status=\"4xx\"} "
           "1\n",
           "vpndeck_http_requests_total{method=\"GET\",route=\"/healthz\",status=\"2xx\"} 1\n",
           "vpndeck_http_requests_total{method=\"GET\",route=\"/{path...}\",status=\"2xx\"} 1\n",
           "vpndeck_http_requests_total{method=\"PUT\",route=\"unmatched\",status=\"4xx\"} 1\n",
           "vpndeck_http_requests_total{method=\"GET\",route=\"unmatched\",status=\"4xx\"} 1\n",
           "vpndeck_http_requests_total{method=\"other\",route=\"unmatched\",status=\"4xx\"} 1\n",
           "vpndeck_http_request_duration_seconds_count{method=\"GET\","
           "route=\"/api/v1/nodes/{node_id}\"} 2\n",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
  for (const char* path : {"sstp_secret_name", "sstp_other", "/some/page", "BREW"}) {
    EXPECT_EQ(page.find(path), std::string::npos) << path;
  }
}

TEST_F(MetricsRouteTest, PromtoolAcceptsAScrapeOf1000Nodes) {
  testsupport::FillLiveNodes(*host_, 1000);
  // Stored-only nodes whose codes came from elsewhere than the API's checks.
  for (const char* code : {"line\nbreak", "quote\"and\\", "bad \xff utf-8"}) {
    const std::string id = "sstp_stored_" + std::to_string(std::hash<std::string>{}(code) % 1000);
    ASSERT_TRUE(env_.nodes->Save(base::Context::Background(),
                                 {.ID = id, .Code = code, .DisplayName = code, .Version = 1}));
  }
  registry_->AddCounter("vpndeck_alerts_dropped_total", "Alerts dropped.").Inc();
  EXPECT_EQ(Call("GET", "/api/v1/nodes/x").status, 404);
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  net::Response res = Call("GET", "/metrics");
  ASSERT_EQ(res.status, 200);
  size_t up = 0;
  for (size_t at = res.body.find("\nvpndeck_node_up{"); at != std::string::npos;
       at = res.body.find("\nvpndeck_node_up{", at + 1)) {
    ++up;
  }
  EXPECT_EQ(up, 1003u);

  ToolRun check = runWithInput({"promtool", "check", "metrics"}, res.body);
  ASSERT_NE(check.exit_code, -1) << "promtool did not start (scripts/setup installs prometheus)";
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

}  // namespace
}  // namespace router
