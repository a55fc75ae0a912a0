// The port forward routes over real HTTP on loopback, in front of the real NAT services, a real
// store file, an in-process node host and NAT table: answers, error codes, and which changes
// publish a snapshot with which reason.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "net/client.h"
#include "net/net_test_util.h"
#include "support/fake_host.h"
#include "support/fake_nat_host.h"
#include "support/store_env.h"

namespace router {
namespace {

using namespace std::chrono_literals;

// A clock that moves on by a millisecond every time it is read, so ids never repeat.
class SteppingClock final : public base::Clock {
 public:
  // Steps first and then returns, so the first reading is already one millisecond past the start
  // time. The lock makes step and read one action, so two threads never get the same time. The
  // members are mutable because Now() is const in the base class.
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    now_ = now_.Add(1ms);
    return now_;
  }

 private:
  mutable std::mutex mu_;
  mutable base::Time now_ = testsupport::TestNow();
};

// Runs each test against its own server, store and fakes. A test sends requests through Call, then
// checks the answer, the store behind s_ and the notices, which are the same objects the services
// hold.
class NATRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain::NodeAggregate office{.node = {.ID = "sstp_office", .Version = 1}};
    office.route = domain::NodeRoute{.ID = "sstp_office:route",
                                     .NodeID = "sstp_office",
                                     .RemoteSubnet = "10.10.0.0/24",
                                     .Version = 1};
    ASSERT_TRUE(s_.aggregates->Save(ctx_, nullptr, office));
    // The server was started by a member initializer, where a fatal assertion can't be used, so a
    // failed start is reported here, before a test body runs.
    ASSERT_TRUE(server_.ok());
  }

  // Called while the fixture's members are still being initialized, so it may use only members
  // declared above server_.
  net::Service Service() {
    return New(testsupport::AllServices(s_, nodes_, clock_, notices_, nat_));
  }

  // One answer in two forms: the parsed body for looking up fields and the raw text for exact
  // comparison and failure messages. A status of 0 means that no answer came back.
  struct Answer {
    int status = 0;
    base::json::Value body;
    std::string text;
    std::string Code() const { return Field({"error", "code"}); }
    std::string Message() const { return Field({"error", "message"}); }
    // Walks down one object key at a time and returns "<missing>" at the first key not found, so a
    // test can also assert that a field is absent. For example, {"error", "code"} finds "error" in
    // the body and then "code" inside it.
    std::string Field(std::initializer_list<const char*> path) const {
      const base::json::Value* v = &body;
      for (const char* key : path) {
        v = v->Find(key);
        if (v == nullptr) return "<missing>";
      }
      // A flag reads "true" or "false"; a number its text, a string its content.
      if (v->kind() == base::json::Value::Kind::kBool) return v->AsBool() ? "true" : "false";
      return v->Text();
    }
  };

  // Sends one request and waits for its answer. A transport failure fails the test but still
  // returns an empty Answer, so later checks fail on status 0. A body that is not JSON is no
  // failure here: body stays a default value and text keeps what was received.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.target = server_.Url(path);
    req.body = body;
    auto resp = client_.Do(ctx_, req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    if (!resp) return {};
    auto parsed = base::json::Parse(resp->body);
    return {resp->status, parsed ? *parsed : base::json::Value(), resp->body};
  }

  std::string CreateForward(int port) {
    Answer a = Call("POST", "/api/v1/nat/rules",
                    R"({"node_id":"sstp_office","name":"Cam","external_ip":"203.0.113.5",)"
                    R"("external_port":)" +
                        std::to_string(port) +
                        R"(,"destination_ip":"10.10.0.5","destination_port":554,"enabled":true})");
    EXPECT_EQ(a.status, 202) << a.text;
    // The rule's id is taken from the stored job, whose target is the rule it was queued for.
    return s_.jobs->Get(ctx_, a.Field({"data", "job_id"}))->TargetID;
  }

  testsupport::StoreEnv s_;
  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::shared_ptr<testsupport::FakeHost> nodes_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::FakeNATHost> nat_ = std::make_shared<testsupport::FakeNATHost>();
  std::shared_ptr<testsupport::RecordingNotices> notices_ =
      std::make_shared<testsupport::RecordingNotices>();
  // Must stay below the members that Service() reads, since members are initialized in declaration
  // order. Destruction runs in reverse, so the server goes away before the store and the fakes its
  // services use.
  net::testing::RunningServer server_{Service()};
  net::Client client_{{.timeout = 10s}};
};

// Follows one forward from creation through update to archive, then queues the three host actions.
// The steps depend on each other through the rule's version and the running count of jobs.
TEST_F(NATRoutesTest, ChangesAnswerAcceptedAndPublish) {
  const std::string id = CreateForward(8554);
  EXPECT_TRUE(id.starts_with("nat_patch_"));
  // Taking the reasons also clears them, so the next check sees only what comes after the
  // creation.
  EXPECT_EQ(notices_->TakeSnapshots(), (std::vector<std::string>{"nat.create"}));

  // A new rule has version 1, and a change must name the version it was based on. This update
  // raises it to 2, which is why the delete below sends 2.
  Answer a = Call("PATCH", "/api/v1/nat/rules/" + id, R"({"version":1,"external_port":9554})");
  EXPECT_EQ(a.status, 202) << a.text;
  EXPECT_EQ(Call("GET", "/api/v1/nat/rules/" + id).Field({"data", "external_port"}), "9554");
  a = Call("DELETE", "/api/v1/nat/rules/" + id, R"({"version":2,"mode":""})");
  EXPECT_EQ(a.status, 202) << a.text;
  // Exactly two reasons, in the order of the changes: the GET between them published nothing.
  EXPECT_EQ(notices_->TakeSnapshots(), (std::vector<std::string>{"nat.update", "nat.archive"}));

  // Actions queue a job and publish nothing; {} is an empty reason, an empty body is refused.
  a = Call("POST", "/api/v1/nat/actions/apply", "{}");
  EXPECT_EQ(a.status, 202) << a.text;
  domain::Job job = *s_.jobs->Get(ctx_, a.Field({"data", "job_id"}));
  EXPECT_EQ(job.JobType, "nat.apply");
  EXPECT_EQ(job.Status, "pending");
  // The front of the list is the newest audit entry. Its object id carries the reason given, here
  // none; the rollback-last request below leaves "undo" in the same place.
  EXPECT_EQ(s_.audits->List(ctx_)->front().ObjectID, "");
  // A backup path of only white space counts as not given, so the job targets "latest".
  a = Call("POST", "/api/v1/nat/actions/rollback", R"({"reason":"r","backup_path":" "})");
  EXPECT_EQ(s_.jobs->Get(ctx_, a.Field({"data", "job_id"}))->TargetID, "latest");
  a = Call("POST", "/api/v1/nat/actions/rollback-last", R"({"reason":"undo"})");
  EXPECT_EQ(a.status, 202) << a.text;
  EXPECT_EQ(s_.audits->List(ctx_)->front().ObjectID, "undo");
  EXPECT_EQ(Call("POST", "/api/v1/nat/actions/apply", "").status, 400);
  EXPECT_TRUE(notices_->TakeSnapshots().empty());
  // Create, update, archive, apply, rollback and rollback-last queued one job each; the refused
  // apply queued none.
  EXPECT_EQ(notices_->JobsQueued(), 6);
}

// Sends requests that must be refused and checks status, code and, where given, message. It then
// takes away first the node and then the host to reach the errors that depend on them.
TEST_F(NATRoutesTest, ErrorsAnswerTheirCodes) {
  const std::string id = CreateForward(8554);
  // Drops the "nat.create" reason left by the setup, so that the check for no publishing covers
  // only the refused requests.
  notices_->TakeSnapshots();
  // The rows share one forward, which stays at version 1 because each request is refused. So
  // versions 5 and 9 conflict, while rows sending version 1 get past the version check and fail on
  // their fields. The values "\n-A x" and "-j" would read as parts of an iptables rule if they
  // reached the rendered table. The purpose of 65 characters is refused for its field, not for the
  // null name beside it.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;  // message: "" to skip
  } cases[] = {
      {"POST", "/api/v1/nat/rules", R"({"node_id":"sstp_office","color":"red"})", 400,
       "invalid_request", ""},
      {"POST", "/api/v1/nat/rules",
       R"({"node_id":"sstp_gone","external_ip":"1.2.3.4","external_port":1,)"
       R"("destination_ip":"10.10.0.5","destination_port":1})",
       404, "node_not_found", "repository: not found"},
      {"POST", "/api/v1/nat/rules",
       R"({"node_id":"sstp_office","external_ip":"1.2.3.4","external_port":0,)"
       R"("destination_ip":"10.10.0.5","destination_port":1})",
       400, "invalid_request", "invalid port range"},
      {"POST", "/api/v1/nat/rules",
       R"({"node_id":"sstp_office","external_ip":"1.2.3.4\n-A x","external_port":1,)"
       R"("destination_ip":"10.10.0.5","destination_port":1})",
       400, "invalid_request", ""},
      {"POST", "/api/v1/nat/rules",
       R"({"node_id":"sstp_office","external_ip":"1.2.3.4","external_port":1,"protocol":"-j",)"
       R"("destination_ip":"10.10.0.5","destination_port":1})",
       400, "invalid_request", "protocol must be tcp or udp"},
      {"POST", "/api/v1/nat/rules",
       R"({"node_id":"sstp_office","external_ip":"::1","external_port":1,)"
       R"("destination_ip":"10.10.0.5","destination_port":1})",
       400, "invalid_request",
       "external_ip must be an IPv4 address such as 203.0.113.5, with or without a prefix length"},
      {"PATCH", "/api/v1/nat/rules/" + id, R"({"version":1,"protocol":"all"})", 400,
       "invalid_request", "protocol must be tcp or udp"},
      {"GET", "/api/v1/nat/rules/nat_patch_0", "", 404, "nat_rule_not_found",
       "repository: not found"},
      {"PATCH", "/api/v1/nat/rules/nat_patch_0", R"({"version":1})", 404, "nat_rule_not_found",
       "repository: not found"},
      {"PATCH", "/api/v1/nat/rules/" + id, R"({"version":5})", 409, "version_mismatch",
       "nat rule version mismatch"},
      {"PATCH", "/api/v1/nat/rules/" + id,
       R"({"version":1,"name":null,"purpose":")" + std::string(65, 'p') + R"("})", 400,
       "invalid_request", ""},
      {"DELETE", "/api/v1/nat/rules/" + id, "", 400, "invalid_request", ""},
      {"DELETE", "/api/v1/nat/rules/nat_patch_0", R"({"version":1})", 404, "nat_rule_not_found",
       ""},
      {"DELETE", "/api/v1/nat/rules/" + id, R"({"version":9})", 409, "version_mismatch", ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; the body is cut to 80 characters to keep the long
    // purpose value short.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.Code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
  }
  // A field refusal names the field.
  EXPECT_TRUE(Call("PATCH", "/api/v1/nat/rules/" + id,
                   R"({"version":1,"purpose":")" + std::string(65, 'p') + R"("})")
                  .Message()
                  .starts_with("purpose "));
  EXPECT_TRUE(notices_->TakeSnapshots().empty());  // failed operations never publish

  // The forward's node lost its subnet: on the forward's own routes that is its not-found.
  ASSERT_TRUE(s_.routes->DeleteByNode(ctx_, "sstp_office"));
  ASSERT_TRUE(s_.nodes->Delete(ctx_, "sstp_office"));
  // Version 1 is still current, so the 404 comes from the missing node and not from a conflict.
  // Creating a rule for an unknown node answers "node_not_found" instead, as the table above
  // shows.
  Answer a = Call("PATCH", "/api/v1/nat/rules/" + id, R"({"version":1,"name":"x"})");
  EXPECT_EQ(a.status, 404) << a.text;
  EXPECT_EQ(a.Code(), "nat_rule_not_found");

  // The host's own failures on the reads that need it.
  nat_->FailWith("do request: connection refused");
  a = Call("GET", "/api/v1/nat/backups");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Code(), "agent_error");
  EXPECT_EQ(a.Message(), "do request: connection refused");
  a = Call("GET", "/api/v1/nat/actions/preview");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Code(), "agent_error");
  // The list falls back to the stored rules.
  a = Call("GET", "/api/v1/nat/rules");
  EXPECT_EQ(a.status, 200) << a.text;
  // The one item is the forward created at the start: the refused requests neither removed nor
  // added a rule, and deleting its node left it stored.
  EXPECT_EQ(a.body.Find("data")->Items().size(), 1u);
}

// Checks the reads first with nothing stored, then with one rule found only on the host, then with
// a stored rule beside it.
TEST_F(NATRoutesTest, ReadsAnswerTheirRecords) {
  Answer a = Call("GET", "/api/v1/nat/rules");
  // Compared as raw text to pin the exact form: an empty list is [] and not null, and the body
  // ends with a newline.
  EXPECT_EQ(a.text, "{\"data\":[],\"meta\":{\"request_id\":\"\"}}\n");
  a = Call("GET", "/api/v1/nat/backups");
  EXPECT_EQ(a.text, "{\"data\":[],\"meta\":{\"request_id\":\"\"}}\n");
  nat_->SetLiveRender(
      "*nat\n:PREROUTING ACCEPT [0:0]\n"
      "-A PREROUTING -p tcp -d 203.0.113.5/32 --dport 80 -j DNAT --to-destination "
      "10.10.0.9:80\nCOMMIT");
  a = Call("GET", "/api/v1/nat/actions/preview");
  EXPECT_EQ(a.status, 200) << a.text;
  // The host has one rule that the store doesn't know. It is counted as live, yet the preview
  // keeps it and reports no change.
  EXPECT_EQ(a.Field({"data", "diff_render"}), "# no changes\n");
  EXPECT_EQ(a.Field({"data", "changed"}), "false");
  EXPECT_EQ(a.Field({"data", "live_rules_count"}), "1");
  // With no backup on the host the field is left out, not sent empty.
  EXPECT_EQ(a.Field({"data", "latest_backup_path"}), "<missing>");
  // A name holding an HTML tag is escaped in the answer.
  Answer created = Call("POST", "/api/v1/nat/rules",
                        R"({"node_id":"sstp_office","name":"<b>cam</b>","external_ip":"1.2.3.4",)"
                        R"("external_port":81,"destination_ip":"10.10.0.5","destination_port":1})");
  ASSERT_EQ(created.status, 202) << created.text;
  a = Call("GET", "/api/v1/nat/rules");
  EXPECT_NE(a.text.find("\\u003cb\\u003ecam\\u003c/b\\u003e"), std::string::npos) << a.text;
  // The created rule from the store and the live rule from the host are listed together.
  EXPECT_EQ(a.body.Find("data")->Items().size(), 2u);
  EXPECT_EQ(Call("GET", "/api/v1/nat/rules/nat_live%7Ctcp%7C203.0.113.5%2F32%7C80%7C10.10.0.9%7C80")
                .status,
            200);
}

TEST_F(NATRoutesTest, AnApplyWithConfirmationWaitsAloneUntilItIsConfirmed) {
  CreateForward(8554);
  // The window's bounds, and an action that takes no window, are the request's fault.
  Answer a = Call("POST", "/api/v1/nat/actions/apply", R"({"reason":"r","confirm_within_sec":10})");
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_EQ(a.Message(), "confirm_within_sec must be between 30 and 600");
  a = Call("POST", "/api/v1/nat/actions/rollback-last", R"({"reason":"r","confirm_within_sec":60})");
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_EQ(a.Code(), "invalid_request");

  a = Call("POST", "/api/v1/nat/actions/apply", R"({"reason":"r","confirm_within_sec":60})");
  ASSERT_EQ(a.status, 202) << a.text;
  const std::string job = a.Field({"data", "job_id"});
  Answer pending = Call("GET", "/api/v1/system/pending-change");
  EXPECT_EQ(pending.status, 200) << pending.text;
  EXPECT_EQ(pending.Field({"data", "change", "job_id"}), job);
  EXPECT_EQ(pending.Field({"data", "change", "status"}), "queued");
  EXPECT_EQ(pending.Field({"data", "change", "confirm_within_sec"}), "60");
  EXPECT_EQ(pending.Field({"data", "seconds_left"}), "0");

  for (const char* path : {"/api/v1/nat/actions/apply", "/api/v1/nat/actions/rollback-last",
                           "/api/v1/nat/actions/rollback"}) {
    a = Call("POST", path, R"({"reason":"again"})");
    EXPECT_EQ(a.status, 409) << path << ": " << a.text;
    EXPECT_EQ(a.Code(), "conflict");
    EXPECT_EQ(a.Message(), "change " + job +
                               " is queued to be applied with confirmation: only one change may "
                               "wait for confirmation at a time");
  }
  // Not on the host yet: nothing to confirm.
  a = Call("POST", "/api/v1/system/actions/confirm", "{}");
  EXPECT_EQ(a.status, 409) << a.text;
  EXPECT_EQ(a.Code(), "conflict");
  EXPECT_EQ(Call("POST", "/api/v1/system/actions/confirm", "").status, 400);
}

TEST_F(NATRoutesTest, AForwardThatWouldCutTheOperatorOffNeedsForce) {
  auto body = [](int port, const char* extra) {
    return R"({"node_id":"sstp_office","name":"Shell","external_ip":"203.0.113.5",)"
           R"("external_port":)" +
           std::to_string(port) +
           R"(,"destination_ip":"10.10.0.22","destination_port":22,"enabled":true)" + extra + "}";
  };
  Answer a = Call("POST", "/api/v1/nat/rules", body(22, ""));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_EQ(a.Code(), "invalid_request");
  EXPECT_NE(a.Message().find("(ssh)"), std::string::npos) << a.Message();
  EXPECT_NE(a.Message().find("\"force\": true"), std::string::npos) << a.Message();
  a = Call("POST", "/api/v1/nat/rules", body(testsupport::kControllerPort, ""));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_NE(a.Message().find("the port vpndeck listens on"), std::string::npos) << a.Message();
  nodes_->SetListeners({{"tcp", "0.0.0.0", 5432}});
  EXPECT_EQ(Call("POST", "/api/v1/nat/rules", body(5432, "")).status, 400);

  a = Call("POST", "/api/v1/nat/rules", body(22, R"(,"force":true)"));
  ASSERT_EQ(a.status, 202) << a.text;
  const std::string id = s_.jobs->Get(ctx_, a.Field({"data", "job_id"}))->TargetID;
  // What it catches is unchanged by a new name: no second "force".
  a = Call("PATCH", "/api/v1/nat/rules/" + id, R"({"version":1,"name":"Shell office"})");
  EXPECT_EQ(a.status, 202) << a.text;
  a = Call("PATCH", "/api/v1/nat/rules/" + id, R"({"version":2,"external_port":5432})");
  EXPECT_EQ(a.status, 400) << a.text;
  // The preview flags it in any case.
  Answer preview = Call("GET", "/api/v1/nat/actions/preview");
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_NE(preview.text.find(R"("warnings":["port forward Shell office: it takes tcp port 22)"),
            std::string::npos)
      << preview.text;
}

}  // namespace
}  // namespace router
