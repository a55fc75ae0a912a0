// The network access routes over real HTTP on loopback, in front of the real use cases, a real
// store file and the in-process host: answers, error mappings, the snapshot reason, and the
// passphrase kept out of every answer.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "net/client.h"
#include "net/net_test_util.h"
#include "support/fake_host.h"
#include "support/store_env.h"

namespace router {
namespace {

using namespace std::chrono_literals;

// Longer than the 8 characters an access point needs, and unlike anything else in the answers, so
// finding it in a body can only mean that it leaked.
constexpr char kSecret[] = "hunter2-correct-horse";

// Gives each test its own server over a fresh store and fake host. Every answer received through
// Call is also kept, so a test can search all of them for the passphrase at its end.
class NetworkRoutesTest : public ::testing::Test {
 protected:
  // The server is started in the constructor body, when all members exist, so their order doesn't
  // matter for the start. It still matters at the end: server_ is declared after the store, host
  // and notices and is therefore destroyed before them.
  NetworkRoutesTest() {
    server_ = std::make_unique<net::testing::RunningServer>(
        New(testsupport::AllServices(env_, host_, testsupport::TestClock(), notices_)));
  }

  // Returns the answer, or a default Response after a transport failure, which also fails the
  // test. Error answers are added to bodies_ as well, since a refusal could quote the passphrase
  // too.
  net::Response Call(const std::string& method, const std::string& path, std::string body = "") {
    net::Request req;
    req.method = method;
    req.target = server_->Url(path);
    req.body = std::move(body);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    if (resp) bodies_ += resp->body;
    return resp ? *resp : net::Response{};
  }

  // Returns a string's content without quotes and any other value as JSON text, so numbers, flags
  // and whole arrays can be compared as strings. "<missing>" means the path ends early; "<no
  // json>" means the body didn't parse.
  static std::string Get(const net::Response& r, std::initializer_list<const char*> path) {
    auto v = base::json::Parse(r.body);
    if (!v) return "<no json>";
    const base::json::Value* cur = &*v;
    for (const char* key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return "<missing>";
    }
    if (cur->kind() == base::json::Value::Kind::kString) return cur->Text();
    base::json::Writer w;
    w.Value(*cur);
    return w.Take();
  }

  // Builds the body of an enabled Wi-Fi access point policy. The passphrase is pasted in without
  // escaping, so it must hold no quote, backslash or control character.
  std::string AccessPoint(int version, const std::string& psk) {
    return R"({"version":)" + std::to_string(version) +
           R"(,"enabled":true,"interface_name":"wlan0","access_mode":"wifi_ap",)"
           R"("wifi_ssid":"Office","wifi_psk":")" +
           psk + R"("})";
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::RecordingNotices> notices_ =
      std::make_shared<testsupport::RecordingNotices>();
  std::unique_ptr<net::testing::RunningServer> server_;
  net::Client client_{{.timeout = 10s}};
  std::string bodies_;  // every answer body, to look for the passphrase
};

// Follows the policy's version from 0 to 2 and checks that the passphrase is stored but never
// answered.
TEST_F(NetworkRoutesTest, PolicyReadUpdateAndVersion) {
  auto first = Call("GET", "/api/v1/network/access-policy");
  EXPECT_EQ(first.status, 200);
  // Before the first save the route answers a default policy with version 0, so the first PUT must
  // send 0.
  EXPECT_EQ(Get(first, {"data", "version"}), "0");
  EXPECT_EQ(Get(first, {"data", "access_mode"}), "wired");

  auto saved = Call("PUT", "/api/v1/network/access-policy", AccessPoint(0, kSecret));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Get(saved, {"data", "version"}), "1");
  EXPECT_EQ(Get(saved, {"data", "wifi_psk"}), "<missing>");
  EXPECT_EQ(Get(saved, {"meta", "request_id"}), "");
  EXPECT_EQ(notices_->Snapshots(), std::vector<std::string>{"network.access_policy.update"});
  // Read straight from the store, to show that the passphrase was saved and is only left out of
  // the answer.
  EXPECT_EQ(env_.policies->Get(base::Context::Background())->WiFiPSK, kSecret);

  // The save above raised the version to 1, so sending 0 again is a conflict.
  auto stale = Call("PUT", "/api/v1/network/access-policy", AccessPoint(0, ""));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Get(stale, {"error", "code"}), "version_mismatch");
  EXPECT_EQ(Get(stale, {"error", "message"}), "network access policy version mismatch");

  // An empty passphrase keeps the stored one in force.
  auto kept = Call("PUT", "/api/v1/network/access-policy", AccessPoint(1, ""));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(env_.policies->Get(base::Context::Background())->WiFiPSK, kSecret);
  // One reason for each of the two accepted saves; the conflict between them added none.
  EXPECT_EQ(notices_->Snapshots().size(), 2u);

  auto read = Call("GET", "/api/v1/network/access-policy");
  EXPECT_EQ(Get(read, {"data", "version"}), "2");
  EXPECT_EQ(Get(read, {"data", "wifi_psk"}), "<missing>");
  EXPECT_EQ(bodies_.find(kSecret), std::string::npos) << bodies_;
}

TEST_F(NetworkRoutesTest, RefusalsAnswerInvalidRequestAndPublishNothing) {
  // Nothing is stored yet, so version 0 is the right one and the refusals come from the rest of
  // the body. Several rows sit just past a limit: an SSID of 33 bytes where 32 are allowed, a
  // prefix length of 33, and a passphrase of 5 characters where 8 are needed.
  struct Case {
    std::string body;
    std::string message;  // "" = only the code is checked
  } cases[] = {
      {"", ""},
      {R"({"version":0,"color":"red"})", R"(json: unknown field "color")"},
      {R"({"version":0,"wifi_channel":"six"})", ""},
      {R"({"version":0,"enabled":true})", "interface_name is required when policy is enabled"},
      {R"({"version":0,"interface_name":"wlan0/../x"})",
       R"(interface_name must not hold "/", ":", white space or control characters)"},
      {R"({"version":0,"wifi_ssid":")" + std::string(33, 's') + R"("})",
       "wifi_ssid must be at most 32 bytes"},
      {R"({"version":0,"wifi_psk":"a\nwpa_passphrase=x"})",
       "wifi_psk must not hold line breaks or other control characters"},
      {R"({"version":0,"wifi_subnet":"10.77.0.0/33"})", "wifi_subnet must be valid IPv4 CIDR"},
      {AccessPoint(0, "short"),
       "wifi_psk must be at least 8 characters when access_mode is wifi_ap"},
  };
  for (const Case& c : cases) {
    auto r = Call("PUT", "/api/v1/network/access-policy", c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(Get(r, {"error", "code"}), "invalid_request") << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Get(r, {"error", "message"}), c.message) << c.body;
    }
  }
  EXPECT_TRUE(notices_->Snapshots().empty());
  // No policy can be read, so none of the refused bodies was stored, not even in part.
  EXPECT_FALSE(env_.policies->Get(base::Context::Background()));

  // A store that fails the write: the route's fallback, and still no publish.
  env_.store->FailWriteAt(0);
  // The body is valid, so the request gets as far as the write. The store's error is answered with
  // 400 and its own message.
  auto failed = Call("PUT", "/api/v1/network/access-policy", R"({"version":0})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(Get(failed, {"error", "message"}), "injected store failure");
  EXPECT_TRUE(notices_->Snapshots().empty());
}

// Checks the two reads that need the live host, first with the host up and then with it down.
TEST_F(NetworkRoutesTest, PreviewAndInterfaces) {
  ASSERT_EQ(Call("PUT", "/api/v1/network/access-policy", AccessPoint(0, kSecret)).status, 200);
  // Given with wlan0 first, while the answer below lists eth0 first, so the host's order is not
  // passed through.
  host_->SetInterfaces({{.Name = "wlan0", .Wireless = true}, {.Name = "eth0"}});
  host_->SetDefaultRoutes({"eth0"});
  host_->SetNodes({testsupport::LiveNode("sstp_a", "sstpA.service", "active", "10.1.0.0/24")});

  auto preview = Call("GET", "/api/v1/network/access-policy/preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(Get(preview, {"data", "policy", "wifi_psk"}), "<missing>");
  EXPECT_EQ(Get(preview, {"data", "policy", "wifi_ssid"}), "Office");
  // The subnet comes from the live node set above, not from the saved policy.
  EXPECT_EQ(Get(preview, {"data", "allowed_subnets"}), R"(["10.1.0.0/24"])");
  EXPECT_EQ(Get(preview, {"data", "changed"}), "true");
  // An empty list of warnings is left out of the answer.
  EXPECT_EQ(Get(preview, {"data", "warnings"}), "<missing>");

  auto interfaces = Call("GET", "/api/v1/network/interfaces");
  ASSERT_EQ(interfaces.status, 200);
  // Pins the whole array as text. "wireless" appears only for wlan0, as it is left out when false,
  // while "physical" and "carrier" are sent even then.
  EXPECT_EQ(Get(interfaces, {"data"}),
            R"([{"name":"eth0","display_name":"","physical":false,"oper_state":"","carrier":false,)"
            R"("mtu":0},{"name":"wlan0","display_name":"","physical":false,"wireless":true,)"
            R"("oper_state":"","carrier":false,"mtu":0}])");

  // Stays in force for the rest of the test, so the policy read at the end also runs with the host
  // down.
  host_->SetDown(true);
  for (const char* path : {"/api/v1/network/access-policy/preview", "/api/v1/network/interfaces"}) {
    auto down = Call("GET", path);
    EXPECT_EQ(down.status, 500) << path;
    EXPECT_EQ(Get(down, {"error", "code"}), "agent_error");
    EXPECT_EQ(Get(down, {"error", "message"}), "host unreachable");
  }
  // The policy itself is read from the store only.
  EXPECT_EQ(Call("GET", "/api/v1/network/access-policy").status, 200);
  EXPECT_EQ(bodies_.find(kSecret), std::string::npos) << bodies_;
}

// Checks that apply needs a JSON body, queues one job without publishing a snapshot, and reports a
// store failure.
TEST_F(NetworkRoutesTest, ApplyQueuesAJob) {
  EXPECT_EQ(Call("POST", "/api/v1/network/access-policy/apply", "").status, 400);
  EXPECT_EQ(notices_->JobsQueued(), 0);
  auto queued = Call("POST", "/api/v1/network/access-policy/apply", "{}");
  ASSERT_EQ(queued.status, 202) << queued.body;
  // The job id can be compared exactly because this fixture uses the test clock and not one that
  // steps on each reading.
  EXPECT_EQ(queued.body,
            "{\"data\":{\"job_id\":\"job_1718000000123456789\"},\"meta\":{\"request_id\":\"\"}}\n");
  EXPECT_EQ(notices_->JobsQueued(), 1);
  EXPECT_TRUE(notices_->Snapshots().empty());
  auto job = env_.jobs->Get(base::Context::Background(), "job_1718000000123456789");
  ASSERT_TRUE(job);
  // No policy has been saved in this test, and the job's target shows the resulting state as
  // "disabled".
  EXPECT_EQ(job->TargetID, "disabled");

  env_.store->FailWriteAt(0);
  auto failed = Call("POST", "/api/v1/network/access-policy/apply", R"({"reason":"again"})");
  // A failed write answers 500 here, unlike the policy update, which answers 400 for the same
  // store failure.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Get(failed, {"error", "code"}), "storage_error");
}

TEST_F(NetworkRoutesTest, AReplacementAppliedWithConfirmationQueuesItsApplyInTheSameRequest) {
  const std::string body = R"({"version":0,"enabled":true,"interface_name":"lan0",)"
                           R"("confirm_within_sec":45})";
  auto saved = Call("PUT", "/api/v1/network/access-policy", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Get(saved, {"data", "interface_name"}), "lan0");
  EXPECT_EQ(Get(saved, {"data", "confirm_within_sec"}), "<missing>") << "the policy's shape stays";
  EXPECT_EQ(notices_->JobsQueued(), 1);
  auto pending = Call("GET", "/api/v1/system/pending-change");
  EXPECT_EQ(Get(pending, {"data", "change", "job_type"}), "network.access.apply");
  EXPECT_EQ(Get(pending, {"data", "change", "kind"}), "network_access");
  EXPECT_EQ(Get(pending, {"data", "change", "confirm_within_sec"}), "45");
  const std::string job_id = Get(pending, {"data", "change", "job_id"});
  auto job = env_.jobs->Get(base::Context::Background(), job_id);
  ASSERT_TRUE(job) << job_id;
  EXPECT_EQ(job->TargetID, "lan0");

  // While it waits, another change with confirmation is refused and saves nothing.
  auto second = Call("PUT", "/api/v1/network/access-policy",
                     R"({"version":1,"enabled":false,"confirm_within_sec":45})");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(Get(second, {"error", "code"}), "conflict");
  EXPECT_EQ(env_.policies->Get(base::Context::Background())->Version, 1);
  auto apply = Call("POST", "/api/v1/network/access-policy/apply", R"({"confirm_within_sec":45})");
  EXPECT_EQ(apply.status, 409) << apply.body;
  auto bad = Call("PUT", "/api/v1/network/access-policy",
                  R"({"version":1,"enabled":true,"interface_name":"lan0","confirm_within_sec":5})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Get(bad, {"error", "message"}), "confirm_within_sec must be between 30 and 600");
}

}  // namespace
}  // namespace router
