// Configuration of both programs, read once from the environment at start. Reading never fails:
// unset or empty variables take their defaults, unusable durations fall back.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace config {

// vpndeck's configuration.
struct PanelConfig {
  std::string HTTPListenAddr;                 // VPNDECK_HTTP_ADDR, ":8080"
  std::string DBPath;                         // VPNDECK_DB_PATH, "./var/panel.db"
  std::string AgentSocket;                    // HOSTKEEP_SOCKET, "/run/hostkeep.sock"
  std::string DiscoveryInventoryPath;         // VPNDECK_DISCOVERY_JSON
  std::string BackendURL;                     // SSTP_BACKEND_URL
  std::string BackendPanelToken;              // SSTP_BACKEND_PANEL_TOKEN (a secret: never logged)
  std::string InstallationID;                 // SSTP_INSTALLATION_ID
  std::string SnapshotSigningKey;             // SSTP_SNAPSHOT_SIGNING_KEY (a secret: never logged)
  std::chrono::nanoseconds BackendTimeout{};  // SSTP_BACKEND_TIMEOUT, then ..._SEC, then 10 s
  std::string APIToken;  // VPNDECK_API_TOKEN: when set, /api/ needs it (a secret: never logged)
  // VPNDECK_ALLOWED_HOSTS: host names, comma-separated, answered besides loopback ones when the
  // vpndeck listens on a loopback address.
  std::string AllowedHosts;
  // VPNDECK_TRUSTED_PROXY: addresses, comma-separated, of the reverse proxies whose
  // X-Forwarded-For names the client that failed token attempts are counted against.
  std::string TrustedProxy;
  // VPNDECK_HTTP_IDLE_TIMEOUT (a duration, 120 s): how long a kept-alive connection may wait
  // for its next request.
  std::chrono::nanoseconds HTTPIdleTimeout{};
  // VPNDECK_HTTP_MAX_CONNECTIONS (100,000, and below the open-file limit): connections held at
  // once; at the cap the longest-idle one is closed for a new one.
  std::size_t HTTPMaxConnections = 0;
  // VPNDECK_JOB_RETENTION, VPNDECK_AUDIT_RETENTION (100,000 each): how many jobs and audit
  // entries the store keeps, newest first.
  std::size_t JobRetention = 0;
  std::size_t AuditRetention = 0;
  // VPNDECK_WATCH_SCALE (a factor above 0, 1): the tunnel watch divides every interval of the
  // monitor policies by it, so a test or a simulated host runs through hours in minutes.
  double WatchScale = 1;
  // VPNDECK_WATCH_MAX_RESTARTS_PER_MIN (30): how many restarts the watch queues per minute.
  std::size_t WatchMaxRestartsPerMin = 0;
  // VPNDECK_WATCH ("on"): "off", in any case, keeps the tunnel watch from running, for a host
  // whose own monitor already checks and restarts the tunnels.
  bool WatchEnabled = true;
  // Alerts. VPNDECK_ALERT_WEBHOOK_URL: an http:// or https:// URL the alerts are posted to;
  // VPNDECK_ALERT_WEBHOOK_SECRET (a secret: never logged): the key of their HMAC-SHA-256
  // signature. VPNDECK_ALERT_TELEGRAM_TOKEN (a secret) and VPNDECK_ALERT_TELEGRAM_CHAT: a bot and
  // the chat it writes to; VPNDECK_ALERT_TELEGRAM_API ("https://api.telegram.org"): the Bot
  // API's address. VPNDECK_ALERT_GRACE (a duration above 0, 120 s): how long something is down
  // before it is told.
  std::string AlertWebhookURL;
  std::string AlertWebhookSecret;
  std::string AlertTelegramToken;
  std::string AlertTelegramChat;
  std::string AlertTelegramAPI;
  std::chrono::nanoseconds AlertGrace{};
};

// The agent's configuration; values are used verbatim.
struct AgentConfig {
  std::string SocketPath;        // HOSTKEEP_SOCKET, "/run/hostkeep.sock"
  std::string ExecutorMode;      // HOSTKEEP_EXECUTOR, "system"
  std::string SystemdUnitsDir;   // HOSTKEEP_SYSTEMD_UNITS_DIR, "/etc/systemd/system"
  std::string MonitorConfigDir;  // HOSTKEEP_MONITOR_DIR, "/etc/hostkeep/monitor.d"
  std::string ManagedStateDir;   // HOSTKEEP_STATE_DIR, "/var/lib/hostkeep/state"
  // HOSTKEEP_ALLOWED_USERS, "vpndeck": who besides root and the agent's own user may send
  // commands (names or uids, comma-separated; "*" for every local user).
  std::string AllowedUsers;
  // HOSTKEEP_CONFIRM_SECOND_MS (1 to 1000, 1000): how long one second of an apply's
  // confirm_within_sec lasts. Only tests shorten it; it never lengthens a second.
  std::chrono::milliseconds ConfirmSecond{1000};
};

inline constexpr std::string_view kDefaultAgentSocket = "/run/hostkeep.sock";

PanelConfig LoadPanel();
AgentConfig LoadAgent();

// The variable's value when set and not empty (blanks are kept), else `fallback`.
std::string getEnv(const char* key, std::string_view fallback);
// The trimmed value as a whole number of seconds greater than 0, else `fallback`.
std::chrono::nanoseconds getEnvDurationSeconds(const char* key, std::chrono::nanoseconds fallback);
// The trimmed value as a duration text greater than 0, else `fallback`.
std::chrono::nanoseconds getEnvDuration(const char* key, std::chrono::nanoseconds fallback);
// The trimmed value as a whole number from 1 to a billion, else `fallback`.
std::size_t getEnvCount(const char* key, std::size_t fallback);
// The trimmed value as a decimal number above 0 and at most a million, else `fallback`.
double getEnvFactor(const char* key, double fallback);

}  // namespace config
