// Both real programs with the tests' own webhook receiver on loopback: a tunnel the watch finds
// down reaches the receiver signed, after the grace period; a stop does not wait for retries;
// alert settings it cannot serve keep vpndeck from starting, with a clear error; and the
// start-up lines say where alerts go without a secret in them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "e2e/programs.h"
#include "support/test_backend.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackendAnswer;
using testsupport::ChildProcess;
using testsupport::TestBackend;

constexpr char kSecret[] = "hook-e2e-Secret";

std::string signature(const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(sizeof kSecret - 1),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string hex = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[mac[i] >> 4];
    hex += "0123456789abcdef"[mac[i] & 15];
  }
  return hex;
}

// A node whose server never resolves, watched every 30 s (0.3 s at the watch's scale): the
// watch finds it down at its first check.
std::string unreachable(const std::string& code) {
  return R"({"code":")" + code + R"(","display_name":")" + code + R"(","host":")" + code +
         R"(.invalid","monitor":{"enabled":true,"base_interval_sec":30,"dns_check_enabled":true}})";
}

TEST(AlertRoadTest, ADownTunnelReachesTheWebhookAndNothingAfterTheStop) {
  TestBackend receiver;
  // The first alert is taken; every later one is refused for now, so that it waits for its
  // retries when vpndeck stops.
  receiver.Script([](int n) { return BackendAnswer{.status = n == 0 ? 200 : 503, .body = ""}; });
  e2e::Programs programs("alerts");
  std::string why;
  ASSERT_TRUE(programs.Start(why, {"VPNDECK_ALERT_WEBHOOK_URL=" + receiver.URL() + "/hook",
                                   std::string("VPNDECK_ALERT_WEBHOOK_SECRET=") + kSecret,
                                   "VPNDECK_ALERT_GRACE=1s", "VPNDECK_WATCH_SCALE=100"}))
      << why;
  ASSERT_EQ(programs.Call("POST", "/api/v1/nodes", unreachable("office")).status, 202);
  ASSERT_EQ(programs.Call("POST", "/api/v1/nodes", unreachable("depot")).status, 202);
  ASSERT_TRUE(receiver.WaitForRequests(2, 30s)) << programs.Log();
  std::set<std::string> nodes;
  for (const auto& r : receiver.Requests()) {
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.headers.at("x-vpndeck-event"), "node_down");
    EXPECT_EQ(r.headers.at("x-vpndeck-signature"), signature(r.body));
    auto alert = base::json::Parse(r.body);
    ASSERT_TRUE(alert) << r.body;
    nodes.insert(alert->Find("node_id")->Text());
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"sstp_office", "sstp_depot"}));

  // Stopping does not wait for the refused alert's retries: it has one more try and is given up
  // (Delivery's own test shows no channel is called once it has stopped).
  EXPECT_EQ(programs.StopPanel(), 0) << programs.Log();
  EXPECT_NE(
      programs.Log().find(R"(level=WARN msg="alert not delivered" channel=webhook kind=node_down)"),
      std::string::npos)
      << programs.Log();
  EXPECT_EQ(programs.Log().find(kSecret), std::string::npos) << "the secret is never logged";
}

TEST(AlertRoadTest, SettingsItCannotServeKeepItFromStarting) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vpndeck-alert-settings-" + std::to_string(::getpid()));
  const auto log = dir.string() + ".log";
  struct Case {
    std::vector<std::string> env;
    std::string want;  // the line the log ends with
  } cases[] = {
      {{"VPNDECK_ALERT_WEBHOOK_URL=ftp://hooks.example/in"},
       R"(level=ERROR msg="panel exited with error" err="alert settings: alert webhook URL: )"
       R"(unsupported protocol scheme \"ftp\"")"},
      {{"VPNDECK_ALERT_TELEGRAM_TOKEN=123:SecretBotToken"},
       R"(level=ERROR msg="panel exited with error" err="alert settings: )"
       R"(VPNDECK_ALERT_TELEGRAM_CHAT is not set")"},
      {{"VPNDECK_ALERT_TELEGRAM_TOKEN=123:SecretBotToken", "VPNDECK_ALERT_TELEGRAM_CHAT=1",
        "VPNDECK_ALERT_TELEGRAM_API=gopher://bots.example"},
       R"(level=ERROR msg="panel exited with error" err="alert settings: Telegram Bot API )"
       R"(address: unsupported protocol scheme \"gopher\"")"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::vector<std::string> env = c.env;
    env.push_back("VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
    env.push_back("VPNDECK_DB_PATH=" + (dir / "panel.db").string());
    env.push_back("HOSTKEEP_SOCKET=" + (dir / "none.sock").string());
    ChildProcess panel(VPNDECK_BIN, env, {"HOSTKEEP_", "VPNDECK_", "SSTP_"}, log);
    EXPECT_EQ(panel.Wait(10s), 1) << panel.Log();
    EXPECT_NE(panel.Log().find(c.want), std::string::npos) << panel.Log();
    EXPECT_EQ(panel.Log().find("SecretBotToken"), std::string::npos) << panel.Log();
    EXPECT_FALSE(std::filesystem::exists(dir / "panel.db")) << "it stopped before the store";
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(log);
}

TEST(AlertRoadTest, StartUpLinesSayWhereAlertsGo) {
  e2e::Programs programs("alert-lines");
  std::string why;
  ASSERT_TRUE(programs.Start(
      why, {"VPNDECK_ALERT_WEBHOOK_URL=http://192.0.2.10:9/hooks/Path-Secret",
            "VPNDECK_ALERT_TELEGRAM_TOKEN=123:SecretBotToken", "VPNDECK_ALERT_TELEGRAM_CHAT=-100",
            "VPNDECK_ALERT_TELEGRAM_API=http://192.0.2.10:9"}))
      << why;
  EXPECT_EQ(programs.StopPanel(), 0);
  const std::string log = programs.Log();
  for (
      const char* want : {
          R"(level=INFO msg="alerts go to the webhook" webhook=http://192.0.2.10:9 signed=false)",
          R"(level=WARN msg="alert webhook URL is plain http to another host: alerts will cross )"
          R"(the network unencrypted" webhook=http://192.0.2.10:9)",
          R"(level=WARN msg="alert webhook posts are unsigned: VPNDECK_ALERT_WEBHOOK_SECRET is not set")",
          R"(level=INFO msg="alerts go to the Telegram bot" api=http://192.0.2.10:9)",
          R"(level=WARN msg="Telegram Bot API address is plain http to another host: the bot token )"
          R"(and the alerts will cross the network unencrypted" api=http://192.0.2.10:9)",
      }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("SecretBotToken"), std::string::npos) << log;
  EXPECT_EQ(log.find("Path-Secret"), std::string::npos) << log;
}

}  // namespace
