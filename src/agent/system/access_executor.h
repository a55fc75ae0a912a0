// The host-acting access family: sharing the tunnels with a local interface through three
// managed chains (filter SSTP_ACCESS_FORWARD, mangle SSTP_ACCESS_MSS, and in "nat" mode nat
// SSTP_ACCESS_NAT), rebuilt from scratch on every apply in one `iptables-restore --noflush` run
// (access_chains.h), with the Wi-Fi access point in "wifi_ap" mode; and the host facts around
// it: interfaces, default-route uplinks and metrics.
//
// Before an apply the whole packet filter is saved (and backed up in "network-access-backups"
// when the save is not blank); a failed apply puts the packet filter back exactly as saved,
// which includes removing what the apply created in tables the save did not hold. The restore
// runs under a context of its own, so a request abandoned halfway still restores.
//
// Values that become lines of a configuration file (interface name, SSID, passphrase, country,
// Wi-Fi addresses) are refused before anything is done when they hold a line break or another
// control character, and so is an interface name that is no restore word; the passphrase
// appears in no error text. An apply that carries confirm_within_sec waits in the confirmation
// window (confirm_window.h) once it has loaded: unless confirmed in time the window restores the
// save taken before it. While a change waits, applies are refused.
// No lock over host changes: the vpndeck sends one apply at a time.
// The listings only read and may run beside an apply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/confirm/confirm_window.h"
#include "agent/server/executor.h"
#include "agent/system/command_runner.h"
#include "agent/system/host_interfaces.h"
#include "agent/system/host_metrics.h"
#include "agent/system/system_executor_config.h"
#include "agent/system/wifi_ap.h"

namespace agent {

class SystemAccessExecutor final : public AccessExecutor {
 public:
  // Without a window an apply that asks for confirmation fails.
  SystemAccessExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner,
                       std::shared_ptr<ConfirmWindow> window = nullptr);

  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const protocol::ApplyNetworkAccessPayload& p) override;
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& ctx) override;
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& ctx) override;
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx) override;
  // /proc/net/tcp and tcp6 under the configuration's /proc (listening_sockets.h).
  base::Result<List<protocol::ListeningSocket>> ListListeningPorts(const Ctx& ctx) override;

  std::string networkAccessStatePath() const;
  std::string networkAccessBackupDir() const;

 private:
  // Builds the chains over the packet filter `saved` before the apply (and the access point);
  // gives the number of uplinks served.
  base::Result<std::int64_t> applyNetworkAccess(const Ctx& ctx,
                                                const protocol::ApplyNetworkAccessPayload& s,
                                                std::string_view saved);
  base::Status disableNetworkAccess(const Ctx& ctx);
  base::Result<std::string> writeNetworkAccessBackup(std::string_view text,
                                                     std::string_view snapshot_id) const;

  SystemExecutorConfig cfg_;
  std::shared_ptr<CommandRunner> runner_;
  HostInterfaces interfaces_;
  WiFiAccessPoint ap_;
  HostMetrics metrics_;
  std::shared_ptr<ConfirmWindow> window_;
};

// Trims, lower-cases and fills the defaults ("wired", "nat", "US", channel 6, 10.77.0.1/24,
// 10.77.0.50 to 10.77.0.200); the allowed subnets become distinct, sorted address prefixes.
protocol::ApplyNetworkAccessPayload sanitizeNetworkAccessPayload(
    const protocol::ApplyNetworkAccessPayload& p);

// Refuses a sanitized payload whose values would break the lines of a configuration file or of
// the chains' restore text: "invalid interface_name", "wifi_ssid must not contain line breaks or
// control characters", …
base::Status checkConfigurationValues(const protocol::ApplyNetworkAccessPayload& s);

// The ten key=value lines of "network-access.state" (no passphrase).
std::string renderAppliedNetworkAccessState(const protocol::ApplyNetworkAccessPayload& s);

// 0 when disabled; "nat": 3 per subnet + 3 per uplink + 4; otherwise 2 per subnet + 3.
std::int64_t countNetworkAccessRulesApplied(const protocol::ApplyNetworkAccessPayload& s,
                                            std::int64_t uplinks);

// The text that puts the packet filter back as saved: the save itself, plus an empty section
// for every table the access chains use that the save did not hold, so that loading it also
// removes what an apply created there.
std::string accessRestoreText(std::string_view saved);

}  // namespace agent
