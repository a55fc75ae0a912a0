// The live import route in front of the real import and a real store file: its answer, the
// snapshot it asks for only after success, and the body it does not read. And the node routes'
// snapshot reasons: one per successful change, none for a refused one.
#include <gtest/gtest.h>

#include <mutex>

#include "usecase/nat/live_rules.h"
#include "base/json.h"
#include "httpapi/router/router.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/node/command_service.h"
#include "usecase/system/import_service.h"

namespace router {
namespace {

class RecordingPublisher final : public SnapshotPublisher {
 public:
  void PublishAsync(const std::string& reason) override {
    std::lock_guard lock(mu_);
    reasons_.push_back(reason);
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reasons_;
};

class ImportRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->SetNodes({testsupport::LiveNode("sstp_a", "sstpA.service", "active", "10.1.0.0/24")});
    host_->SetNATRules(usecase::nat::parseLiveNATRules(
        "-A PREROUTING -d 203.0.113.5 -p tcp --dport 80 -j DNAT --to-destination 10.1.0.2:80\n"
        "-A PREROUTING -d 203.0.113.5 -p tcp --dport 81 -j DNAT --to-destination 10.9.0.2:80\n"));
    Dependencies deps;
    deps.SystemImport = std::make_shared<usecase::system::ImportService>(env_.store, host_, host_,
                                                                         testsupport::TestClock());
    deps.SnapshotPublisher = publisher_;
    handler_ = New(std::move(deps)).handler;
  }

  net::Response Post(std::string body) {
    net::Request r;
    r.method = "POST";
    r.target = r.path = "/api/v1/system/actions/import-live";
    r.body = std::move(body);
    r.headers.Set("X-Request-ID", "imp-1");
    r.ctx = base::Context::Background();
    return handler_(r);
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  net::Handler handler_;
};

TEST_F(ImportRouteTest, AnswersTheCountsAndPublishes) {
  auto r = Post("");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"imported_nodes":1,"updated_nodes":0,"imported_nat_rules":1,)"
                    R"("updated_nat_rules":0,"skipped_nat_rules":1},"meta":{"request_id":"imp-1"}})"
                    "\n");
  EXPECT_EQ(publisher_->Reasons(), std::vector<std::string>{"system.import_live"});
  // Whatever body is sent is not read.
  r = Post("not json at all");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("updated_nodes":1)"), std::string::npos) << r.body;
  EXPECT_EQ(publisher_->Reasons().size(), 2u);
}

TEST_F(ImportRouteTest, AFailureAnswersImportFailedAndPublishesNothing) {
  host_->SetDown(true);
  auto r = Post("");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"code":"import_failed","message":"host unreachable"}})"
                    "\n");
  EXPECT_TRUE(publisher_->Reasons().empty());

  auto without = New(Dependencies{}).handler;
  net::Request req;
  req.method = "POST";
  req.target = req.path = "/api/v1/system/actions/import-live";
  req.ctx = base::Context::Background();
  EXPECT_EQ(without(req).status, 503);
}

TEST(NodeRouteSnapshotsTest, EachSuccessfulChangePublishesItsReason) {
  testsupport::StoreEnv env;
  auto publisher = std::make_shared<RecordingPublisher>();
  Dependencies deps;
  deps.NodeCommand =
      std::make_shared<usecase::node::CommandService>(env.store, testsupport::TestClock());
  deps.SnapshotPublisher = publisher;
  net::Handler handler = New(std::move(deps)).handler;
  struct Step {
    std::string method, path, body;
    int want_status;
    std::string want_reason;  // "" = nothing published
  };
  const std::string node = "/api/v1/nodes/sstp_office";
  const std::vector<Step> steps = {
      {"POST", "/api/v1/nodes", R"({"code":"office","display_name":"O","host":"vpn.example.net"})",
       202, "node.create"},
      {"POST", "/api/v1/nodes", R"({"code":"office","display_name":"O","host":"h"})", 409, ""},
      {"PATCH", node, R"({"version":1,"display_name":"Office"})", 202, "node.update"},
      {"PATCH", node, R"({"version":1,"display_name":"Stale"})", 409, ""},
      {"DELETE", node, R"({"version":2,"mode":"archive"})", 202, "node.archive"},
      {"DELETE", node, R"({"version":3,"mode":"delete"})", 202, "node.delete"},
      {"DELETE", node, R"({"version":3,"mode":"delete"})", 409, ""},
  };
  std::vector<std::string> want;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.body);
    net::Request r;
    r.method = s.method;
    r.target = r.path = s.path;
    r.body = s.body;
    r.ctx = base::Context::Background();
    auto resp = handler(r);
    EXPECT_EQ(resp.status, s.want_status) << resp.body;
    if (!s.want_reason.empty()) want.push_back(s.want_reason);
    EXPECT_EQ(publisher->Reasons(), want);
  }
}

}  // namespace
}  // namespace router
