// The traffic routes in front of the real queries and a real store file: the answers in the
// envelope, and what a bad parameter or an unknown node answers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "support/store_env.h"

namespace router {
namespace {

class TrafficRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ =
        New(testsupport::AllServices(env_, host_, testsupport::TestClock(), nullptr)).handler;
    ASSERT_EQ(Get("/api/v1/nodes", "POST",
                  R"({"code":"office","display_name":"Office","host":"vpn.example.net"})")
                  .status,
              202);
  }
  net::Response Get(const std::string& target, std::string method = "GET", std::string body = "") {
    net::Request r;
    r.method = std::move(method);
    r.target = r.path = target;
    if (size_t q = target.find('?'); q != std::string::npos) {
      r.path = target.substr(0, q);
      r.query = target.substr(q + 1);
    }
    r.body = std::move(body);
    r.headers.Set("X-Request-ID", "req-1");
    r.ctx = base::Context::Background();
    return handler_(r);
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  net::Handler handler_;
};

TEST_F(TrafficRoutesTest, AnswersAndRefusals) {
  struct Case {
    std::string target;
    int status;
    std::string want;  // the whole body, or the start of it
  } cases[] = {
      {"/api/v1/nodes/sstp_office/traffic?range=1h", 200,
       R"({"data":{"node_id":"sstp_office","range":"1h","step_seconds":300,)"
       R"("from":"2024-06-10T05:15:00Z","to":"2024-06-10T06:15:00Z","rx_bytes":0,"tx_bytes":0,)"
       R"("points":[]},"meta":{"request_id":"req-1"}})"
       "\n"},
      {"/api/v1/nodes/sstp_office/traffic", 200,
       R"({"data":{"node_id":"sstp_office","range":"24h",)"},
      {"/api/v1/nodes/sstp_office/traffic?range=1y", 400,
       R"({"error":{"code":"invalid_request","message":"range must be one of 1h, 24h, 7d, 90d, 2y"}})"
       "\n"},
      {"/api/v1/nodes/sstp_nowhere/traffic?range=24h", 404,
       R"({"error":{"code":"node_not_found","message":"repository: not found"}})"
       "\n"},
      {"/api/v1/traffic/top?range=24h&limit=10", 200,
       R"({"data":{"range":"24h","from":"2024-06-09T06:15:00Z","to":"2024-06-10T06:15:00Z",)"
       R"("nodes":[]},"meta":{"request_id":"req-1"}})"
       "\n"},
      {"/api/v1/traffic/top?range=forever", 400, R"({"error":{"code":"invalid_request",)"},
      {"/api/v1/traffic/top?limit=1000", 400,
       R"({"error":{"code":"invalid_request","message":"limit must be a whole number from 1 to 100"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    net::Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.want)) << c.target << ": " << r.body;
  }
  EXPECT_EQ(Get("/api/v1/traffic/top", "POST").status, 405);
}

}  // namespace
}  // namespace router
