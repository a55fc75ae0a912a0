#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/strings.h"
#include "config/duration.h"

namespace config {

std::string getEnv(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  // An empty variable counts as unset, so setting one to nothing can't blank out a default.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

std::chrono::nanoseconds getEnvDurationSeconds(const char* key, std::chrono::nanoseconds fallback) {
  std::string raw = getEnv(key, "");
  std::string_view v = base::TrimSpace(raw);
  // from_chars takes a minus but no plus, so one leading plus is dropped: "+15" gives 15 s, while
  // "+-5" parses to -5 and falls back.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // Past about 292 years the nanosecond count would overflow; such values fall back too.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n <= 0 || n > 9'223'372'036) {
    return fallback;
  }
  return std::chrono::seconds(n);
}

std::chrono::nanoseconds getEnvDuration(const char* key, std::chrono::nanoseconds fallback) {
  std::string raw = getEnv(key, "");
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return fallback;
  auto d = ParseDuration(v);
  // Text without a unit, such as "90", fails to parse and falls back; "0" parses but is not
  // positive, so it falls back too.
  if (!d || d->count() <= 0) return fallback;
  return *d;
}

double getEnvFactor(const char* key, double fallback) {
  std::string raw = getEnv(key, "");
  std::string_view v = base::TrimSpace(raw);
  double x = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  // Beyond a million an interval of a day would last less than a tenth of a second.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !(x > 0) || x > 1e6) {
    return fallback;
  }
  return x;
}

std::size_t getEnvCount(const char* key, std::size_t fallback) {
  constexpr std::uint64_t kMax = 1'000'000'000;
  std::string raw = getEnv(key, "");
  std::string_view v = base::TrimSpace(raw);
  std::uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse must reach the end of the text, so "500k" falls back instead of reading as 500.
  // Signs are refused: "+5" falls back here, unlike in getEnvDurationSeconds.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1 || n > kMax) {
    return fallback;
  }
  return static_cast<std::size_t>(n);
}

PanelConfig LoadPanel() {
  PanelConfig c;
  c.HTTPListenAddr = getEnv("VPNDECK_HTTP_ADDR", ":8080");
  c.APIToken = getEnv("VPNDECK_API_TOKEN", "");
  c.AllowedHosts = getEnv("VPNDECK_ALLOWED_HOSTS", "");
  c.TrustedProxy = getEnv("VPNDECK_TRUSTED_PROXY", "");
  c.DBPath = getEnv("VPNDECK_DB_PATH", "./var/panel.db");
  c.AgentSocket = getEnv("HOSTKEEP_SOCKET", kDefaultAgentSocket);
  c.DiscoveryInventoryPath =
      getEnv("VPNDECK_DISCOVERY_JSON", "./discovery/nodes_inventory_2026-03-11.json");
  c.BackendURL = getEnv("SSTP_BACKEND_URL", "");
  c.BackendPanelToken = getEnv("SSTP_BACKEND_PANEL_TOKEN", "");
  c.InstallationID = getEnv("SSTP_INSTALLATION_ID", "");
  c.SnapshotSigningKey = getEnv("SSTP_SNAPSHOT_SIGNING_KEY", "");
  c.HTTPIdleTimeout = getEnvDuration("VPNDECK_HTTP_IDLE_TIMEOUT", std::chrono::seconds(120));
  c.HTTPMaxConnections = getEnvCount("VPNDECK_HTTP_MAX_CONNECTIONS", 100000);
  c.JobRetention = getEnvCount("VPNDECK_JOB_RETENTION", 100000);
  c.AuditRetention = getEnvCount("VPNDECK_AUDIT_RETENTION", 100000);
  c.WatchScale = getEnvFactor("VPNDECK_WATCH_SCALE", 1);
  c.WatchMaxRestartsPerMin = getEnvCount("VPNDECK_WATCH_MAX_RESTARTS_PER_MIN", 30);
  c.WatchEnabled = !base::EqualFoldAscii(base::TrimSpace(getEnv("VPNDECK_WATCH", "on")), "off");
  c.AlertWebhookURL = getEnv("VPNDECK_ALERT_WEBHOOK_URL", "");
  c.AlertWebhookSecret = getEnv("VPNDECK_ALERT_WEBHOOK_SECRET", "");
  c.AlertTelegramToken = getEnv("VPNDECK_ALERT_TELEGRAM_TOKEN", "");
  c.AlertTelegramChat = getEnv("VPNDECK_ALERT_TELEGRAM_CHAT", "");
  c.AlertTelegramAPI = getEnv("VPNDECK_ALERT_TELEGRAM_API", "https://api.telegram.org");
  c.AlertGrace = getEnvDuration("VPNDECK_ALERT_GRACE", std::chrono::seconds(120));
  c.BackendTimeout = getEnvDuration(
      "SSTP_BACKEND_TIMEOUT", getEnvDurationSeconds("SSTP_BACKEND_TIMEOUT_SEC", std::chrono::seconds(10)));
  return c;
}

AgentConfig LoadAgent() {
  AgentConfig c;
  c.SocketPath = getEnv("HOSTKEEP_SOCKET", kDefaultAgentSocket);
  c.ExecutorMode = getEnv("HOSTKEEP_EXECUTOR", "system");
  c.SystemdUnitsDir = getEnv("HOSTKEEP_SYSTEMD_UNITS_DIR", "/etc/systemd/system");
  c.MonitorConfigDir = getEnv("HOSTKEEP_MONITOR_DIR", "/etc/hostkeep/monitor.d");
  c.ManagedStateDir = getEnv("HOSTKEEP_STATE_DIR", "/var/lib/hostkeep/state");
  c.AllowedUsers = getEnv("HOSTKEEP_ALLOWED_USERS", "vpndeck");
  c.ConfirmSecond = std::chrono::milliseconds(
      std::min<std::size_t>(getEnvCount("HOSTKEEP_CONFIRM_SECOND_MS", 1000), 1000));
  return c;
}

}  // namespace config
