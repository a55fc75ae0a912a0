// The live import route in front of the real import and a real store file: its answer, the
// snapshot it asks for only after success, and the body it does not read. And the node routes'
// snapshot reasons: one per successful change, none for a refused one.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/nat/live_rules.h"

namespace router {
namespace {

// Posts the import request to the complete API handler, built over a store file, a fake host and a
// recorder of snapshot reasons. The tests keep hold of the host and the recorder, so they can take
// the host down before a call and read what was published after it.
class ImportRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->SetNodes({testsupport::LiveNode("sstp_a", "sstpA.service", "active", "10.1.0.0/24")});
    host_->SetNATRules(usecase::nat::parseLiveNATRules(
        "-A PREROUTING -d 203.0.113.5 -p tcp --dport 80 -j DNAT --to-destination 10.1.0.2:80\n"
        "-A PREROUTING -d 203.0.113.5 -p tcp --dport 81 -j DNAT --to-destination 10.9.0.2:80\n"));
    handler_ = New(testsupport::AllServices(env_, host_, testsupport::TestClock(), notices_)).handler;
  }

  net::Response Post(std::string body) {
    net::Request r;
    r.method = "POST";
    r.target = r.path = "/api/v1/system/actions/import-live";
    r.body = std::move(body);
    // A fixed id, because the success answer repeats it in its meta and the test compares that
    // body byte for byte.
    r.headers.Set("X-Request-ID", "imp-1");
    r.ctx = base::Context::Background();
    return handler_(r);
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::RecordingNotices> notices_ =
      std::make_shared<testsupport::RecordingNotices>();
  // Declared last and so destroyed first, while the store and the fakes it was built from still
  // exist.
  net::Handler handler_;
};

TEST_F(ImportRouteTest, AnswersTheCountsAndPublishes) {
  auto r = Post("");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"imported_nodes":1,"updated_nodes":0,"imported_nat_rules":1,)"
                    R"("updated_nat_rules":0,"skipped_nat_rules":1},"meta":{"request_id":"imp-1"}})"
                    "\n");
  EXPECT_EQ(notices_->Snapshots(), std::vector<std::string>{"system.import_live"});
  // Whatever body is sent is not read.
  r = Post("not json at all");
  EXPECT_EQ(r.status, 200);
  // The node is in the store since the first import, so the second one counts it as updated. It
  // still publishes a snapshot of its own, which makes two.
  EXPECT_NE(r.body.find(R"("updated_nodes":1)"), std::string::npos) << r.body;
  EXPECT_EQ(notices_->Snapshots().size(), 2u);
}

// With the host down, its error text becomes the message of the answer, and no snapshot is asked
// for.
TEST_F(ImportRouteTest, AFailureAnswersImportFailedAndPublishesNothing) {
  host_->SetDown(true);
  auto r = Post("");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"code":"import_failed","message":"host unreachable"}})"
                    "\n");
  EXPECT_TRUE(notices_->Snapshots().empty());
}

// The steps share one store and build on each other: the create leaves the node at version 1, the
// update at 2 and the archive at 3. A step added in between shifts the versions that later bodies
// must name. The second PATCH still says version 1 and gets 409, as does the repeated delete. For
// DELETE, the mode in the body decides whether the reason is node.archive or node.delete.
TEST(NodeRouteSnapshotsTest, EachSuccessfulChangePublishesItsReason) {
  testsupport::StoreEnv env;
  auto notices = std::make_shared<testsupport::RecordingNotices>();
  net::Handler handler =
      New(testsupport::AllServices(env, std::make_shared<testsupport::FakeHost>(),
                                   testsupport::TestClock(), notices))
          .handler;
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
    // Compares the whole list after every step, so a refused change that published something fails
    // at its own step.
    EXPECT_EQ(notices->Snapshots(), want);
  }
}

}  // namespace
}  // namespace router
