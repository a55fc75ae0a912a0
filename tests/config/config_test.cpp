#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "config/duration.h"
#include "version/version.h"

namespace config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPanelVars[] = {"VPNDECK_HTTP_ADDR",
                                      "VPNDECK_DB_PATH",
                                      "HOSTKEEP_SOCKET",
                                      "VPNDECK_DISCOVERY_JSON",
                                      "SSTP_BACKEND_URL",
                                      "SSTP_BACKEND_PANEL_TOKEN",
                                      "SSTP_INSTALLATION_ID",
                                      "SSTP_SNAPSHOT_SIGNING_KEY",
                                      "SSTP_BACKEND_TIMEOUT",
                                      "SSTP_BACKEND_TIMEOUT_SEC",
                                      "HOSTKEEP_EXECUTOR",
                                      "HOSTKEEP_SYSTEMD_UNITS_DIR",
                                      "HOSTKEEP_MONITOR_DIR",
                                      "HOSTKEEP_STATE_DIR",
                                      "HOSTKEEP_CONFIRM_SECOND_MS",
                                      "VPNDECK_JOB_RETENTION",
                                      "VPNDECK_AUDIT_RETENTION",
                                      "VPNDECK_HTTP_IDLE_TIMEOUT",
                                      "VPNDECK_HTTP_MAX_CONNECTIONS",
                                      "VPNDECK_WATCH",
                                      "VPNDECK_WATCH_SCALE",
                                      "VPNDECK_WATCH_MAX_RESTARTS_PER_MIN",
                                      "VPNDECK_ALERT_WEBHOOK_URL",
                                      "VPNDECK_ALERT_WEBHOOK_SECRET",
                                      "VPNDECK_ALERT_TELEGRAM_TOKEN",
                                      "VPNDECK_ALERT_TELEGRAM_CHAT",
                                      "VPNDECK_ALERT_TELEGRAM_API",
                                      "VPNDECK_ALERT_GRACE"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kPanelVars) ::unsetenv(v);
  }
  // Clearing again afterwards keeps the last values of a test from reaching whatever runs next in
  // this process.
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, PanelDefaults) {
  PanelConfig c = LoadPanel();
  EXPECT_EQ(c.HTTPListenAddr, ":8080");
  EXPECT_EQ(c.DBPath, "./var/panel.db");
  EXPECT_EQ(c.AgentSocket, "/run/hostkeep.sock");
  EXPECT_EQ(c.DiscoveryInventoryPath, "./discovery/nodes_inventory_2026-03-11.json");
  EXPECT_EQ(c.BackendURL, "");
  EXPECT_EQ(c.InstallationID, "");
  EXPECT_EQ(c.BackendTimeout, 10s);
  EXPECT_STREQ(version::Version, "dev");
  EXPECT_STREQ(version::Commit, "none");
  EXPECT_STREQ(version::Date, "unknown");
}

// An empty string counts as unset and gives the default, but blanks are a value and reach the
// config untrimmed. HOSTKEEP_SOCKET feeds both loaders, so panel and agent see the same path.
TEST_F(ConfigTest, EmptyMeansUnsetAndBlanksAreKept) {
  ::setenv("VPNDECK_HTTP_ADDR", "", 1);
  EXPECT_EQ(LoadPanel().HTTPListenAddr, ":8080");
  ::setenv("VPNDECK_HTTP_ADDR", "  ", 1);
  EXPECT_EQ(LoadPanel().HTTPListenAddr, "  ");
  ::setenv("HOSTKEEP_SOCKET", " /tmp/a.sock ", 1);
  EXPECT_EQ(LoadAgent().SocketPath, " /tmp/a.sock ");
  EXPECT_EQ(LoadPanel().AgentSocket, " /tmp/a.sock ");
}

TEST_F(ConfigTest, BackendTimeoutFallbacks) {
  struct Case {
    const char* timeout;  // nullptr: unset
    const char* seconds;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"1m30s", "20", 90s},  {" 250ms ", nullptr, 250ms}, {"15", "20", 20s},  // no unit
      {"0s", "20", 20s},     {"-5s", "20", 20s},          {"0", nullptr, 10s},
      {"abc", nullptr, 10s}, {nullptr, " 20 ", 20s},      {nullptr, "0", 10s},
      {nullptr, "-1", 10s},  {nullptr, "x", 10s},         {nullptr, "1.5", 10s},
      {"", "", 10s},
  };
  for (const auto& c : cases) {
    ::unsetenv("SSTP_BACKEND_TIMEOUT");
    ::unsetenv("SSTP_BACKEND_TIMEOUT_SEC");
    if (c.timeout) ::setenv("SSTP_BACKEND_TIMEOUT", c.timeout, 1);
    if (c.seconds) ::setenv("SSTP_BACKEND_TIMEOUT_SEC", c.seconds, 1);
    EXPECT_EQ(LoadPanel().BackendTimeout, c.want)
        << (c.timeout ? c.timeout : "(unset)") << " / " << (c.seconds ? c.seconds : "(unset)");
  }
}

// The retention limits are whole numbers from 1 to a billion; anything else keeps 100,000.
TEST_F(ConfigTest, RetentionLimits) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t want;
  } cases[] = {
      {nullptr, 100000},
      {"5000", 5000},
      {" 7 ", 7},
      {"1", 1},
      {"0", 100000},
      {"-3", 100000},
      {"1e5", 100000},
      {"x", 100000},
      {"", 100000},
      {"1000000000", 1000000000},
      {"1000000001", 100000},
      {"99999999999999999999999", 100000},
  };
  for (const auto& c : cases) {
    // Each value is tried on one variable at a time with the other unset, so a loader that mixed
    // up the two limits would fail.
    for (const char* var : {"VPNDECK_JOB_RETENTION", "VPNDECK_AUDIT_RETENTION"}) {
      ::unsetenv("VPNDECK_JOB_RETENTION");
      ::unsetenv("VPNDECK_AUDIT_RETENTION");
      if (c.value) ::setenv(var, c.value, 1);
      PanelConfig cfg = LoadPanel();
      bool jobs = std::string_view(var) == "VPNDECK_JOB_RETENTION";
      EXPECT_EQ(jobs ? cfg.JobRetention : cfg.AuditRetention, c.want)
          << var << "=" << (c.value ? c.value : "(unset)");
      // The limit whose variable is unset must keep its default, whatever the other one holds.
      EXPECT_EQ(jobs ? cfg.AuditRetention : cfg.JobRetention, 100000u) << var;
    }
  }
}

TEST_F(ConfigTest, WatchSettings) {
  PanelConfig defaults = LoadPanel();
  EXPECT_TRUE(defaults.WatchEnabled);
  EXPECT_EQ(defaults.WatchScale, 1);
  EXPECT_EQ(defaults.WatchMaxRestartsPerMin, 30u);

  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{{"off", false},
                                                                    {" OFF ", false},
                                                                    {"Off", false},
                                                                    {"on", true},
                                                                    {"no", true},
                                                                    {"", true}}) {
    ::setenv("VPNDECK_WATCH", value, 1);
    EXPECT_EQ(LoadPanel().WatchEnabled, on) << "VPNDECK_WATCH=" << value;
  }
  for (auto [value, scale] : std::vector<std::pair<const char*, double>>{
           {"100", 100}, {"0.5", 0.5}, {"0", 1}, {"-2", 1}, {"fast", 1}, {"1e7", 1}, {"", 1}}) {
    ::setenv("VPNDECK_WATCH_SCALE", value, 1);
    EXPECT_EQ(LoadPanel().WatchScale, scale) << "VPNDECK_WATCH_SCALE=" << value;
  }
}

TEST_F(ConfigTest, AlertSettings) {
  PanelConfig defaults = LoadPanel();
  EXPECT_EQ(defaults.AlertWebhookURL, "");
  EXPECT_EQ(defaults.AlertTelegramToken, "");
  EXPECT_EQ(defaults.AlertTelegramAPI, "https://api.telegram.org");
  EXPECT_EQ(defaults.AlertGrace, 120s);

  ::setenv("VPNDECK_ALERT_WEBHOOK_URL", "https://hooks.example/in", 1);
  ::setenv("VPNDECK_ALERT_WEBHOOK_SECRET", "s", 1);
  ::setenv("VPNDECK_ALERT_TELEGRAM_TOKEN", "123:abc", 1);
  ::setenv("VPNDECK_ALERT_TELEGRAM_CHAT", "-100", 1);
  ::setenv("VPNDECK_ALERT_TELEGRAM_API", "http://127.0.0.1:8081", 1);
  PanelConfig set = LoadPanel();
  EXPECT_EQ(set.AlertWebhookURL, "https://hooks.example/in");
  EXPECT_EQ(set.AlertWebhookSecret, "s");
  EXPECT_EQ(set.AlertTelegramToken, "123:abc");
  EXPECT_EQ(set.AlertTelegramChat, "-100");
  EXPECT_EQ(set.AlertTelegramAPI, "http://127.0.0.1:8081");
  for (auto [value, grace] : std::vector<std::pair<const char*, std::chrono::nanoseconds>>{
           {"30s", 30s}, {" 5m ", 300s}, {"0s", 120s}, {"-1m", 120s}, {"90", 120s}, {"", 120s}}) {
    ::setenv("VPNDECK_ALERT_GRACE", value, 1);
    EXPECT_EQ(LoadPanel().AlertGrace, grace) << "VPNDECK_ALERT_GRACE=" << value;
  }
}

// Both settings ignore surrounding blanks and fall back to their own default on zero, negative or
// unreadable text, so neither can be switched off with 0.
TEST_F(ConfigTest, ConnectionSettings) {
  struct Case {
    const char* idle;         // nullptr: unset
    const char* connections;  // nullptr: unset
    std::chrono::nanoseconds want_idle;
    std::size_t want_connections;
  } cases[] = {
      {nullptr, nullptr, 120s, 100000},
      {"5m", "500", 300s, 500},
      {" 30s ", " 20000 ", 30s, 20000},
      {"0s", "0", 120s, 100000},
      {"-1s", "-1", 120s, 100000},
      {"120", "many", 120s, 100000},  // a bare number is no duration
  };
  for (const auto& c : cases) {
    ::unsetenv("VPNDECK_HTTP_IDLE_TIMEOUT");
    ::unsetenv("VPNDECK_HTTP_MAX_CONNECTIONS");
    if (c.idle) ::setenv("VPNDECK_HTTP_IDLE_TIMEOUT", c.idle, 1);
    if (c.connections) ::setenv("VPNDECK_HTTP_MAX_CONNECTIONS", c.connections, 1);
    PanelConfig cfg = LoadPanel();
    EXPECT_EQ(cfg.HTTPIdleTimeout, c.want_idle) << (c.idle ? c.idle : "(unset)");
    EXPECT_EQ(cfg.HTTPMaxConnections, c.want_connections)
        << (c.connections ? c.connections : "(unset)");
  }
}

TEST_F(ConfigTest, AgentDefaultsAndVerbatimValues) {
  AgentConfig c = LoadAgent();
  EXPECT_EQ(c.SocketPath, "/run/hostkeep.sock");
  EXPECT_EQ(c.ExecutorMode, "system");
  EXPECT_EQ(c.SystemdUnitsDir, "/etc/systemd/system");
  EXPECT_EQ(c.MonitorConfigDir, "/etc/hostkeep/monitor.d");
  EXPECT_EQ(c.ManagedStateDir, "/var/lib/hostkeep/state");
  EXPECT_EQ(c.ConfirmSecond, std::chrono::milliseconds(1000));
  ::setenv("HOSTKEEP_EXECUTOR", " memory", 1);
  EXPECT_EQ(LoadAgent().ExecutorMode, " memory");
  // A confirmation second is shortened for tests, never lengthened.
  for (const auto& [value, ms] : std::vector<std::pair<const char*, int>>{
           {"50", 50}, {"1", 1}, {"1000", 1000}, {"5000", 1000}, {"0", 1000}, {"x", 1000}}) {
    ::setenv("HOSTKEEP_CONFIRM_SECOND_MS", value, 1);
    EXPECT_EQ(LoadAgent().ConfirmSecond, std::chrono::milliseconds(ms)) << value;
  }
}

TEST(DurationTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", true, 0ns},
      {"-0", true, 0ns},
      {"1m30s", true, 90s},
      {"250ms", true, 250ms},
      {"-5s", true, -5s},
      {"1.5h", true, 90min},
      {"1h2m3s4ms5us6ns", true, 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\u00b5s", true, 3us},
      {".5s", true, 500ms},
      {"1.s", true, 1s},
      {"2562047h", true, 2562047h},
      {"", false, 0ns},
      {"15", false, 0ns},
      {"s", false, 0ns},
      {".s", false, 0ns},
      {"1x", false, 0ns},
      {"1 s", false, 0ns},
      {"3000000h", false, 0ns},
      {"-", false, 0ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace config
