// The Wi-Fi access point of the access family: hostapd (radio, WPA2 with a passphrase) and
// dnsmasq (DHCP only) on one wireless interface, their configuration files and pid files in
// "network-ap" under the state directory. The set of "hostapd-<interface>.pid" files is the record
// of which access points this agent runs. No lock of its own: it runs inside an access apply.
//
// The passphrase is written only into the hostapd configuration, mode 0600, and appears in no
// error text; tool output quoted in an error has it blotted out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/protocol/records.h"
#include "agent/system/command_runner.h"
#include "agent/system/host_interfaces.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

// The thirteen lines of the hostapd configuration for interface `payload.interface_name`.
std::string renderHostapdConfig(const protocol::ApplyNetworkAccessPayload& payload);
// The eight lines of the dnsmasq configuration, handing out `gateway` as the default gateway.
std::string renderDnsmasqConfig(std::string_view gateway,
                                const protocol::ApplyNetworkAccessPayload& payload);

class WiFiAccessPoint {
 public:
  WiFiAccessPoint(CommandRunner& runner, const HostInterfaces& interfaces, std::string state_dir)
      : runner_(runner), interfaces_(interfaces), state_dir_(std::move(state_dir)) {}

  // Brings the access point up on the sanitized payload's interface, stopping any earlier one
  // there first. Errors name the failed step ("interface wlan0 is not wireless",
  // "start hostapd: exit status 1 (…)"); what was done before a failure stays for the caller
  // to stop.
  base::Status applyWiFiAP(const base::ContextPtr& ctx,
                           const protocol::ApplyNetworkAccessPayload& payload);
  // Stops the access point on `iface`, or every access point this agent runs when `iface` is
  // empty. Fails only when the state directory cannot be read.
  base::Status disableWiFiAP(const base::ContextPtr& ctx, std::string_view iface);
  // Stops both daemons, returns the interface to station mode without addresses and removes
  // the four files; every failure on the way is ignored.
  void stopWiFiAPByIface(const base::ContextPtr& ctx, const std::string& iface);

  std::string networkAPDir() const;
  std::string networkAPHostapdConfigPath(std::string_view iface) const;
  std::string networkAPDnsmasqConfigPath(std::string_view iface) const;
  std::string networkAPHostapdPIDPath(std::string_view iface) const;
  std::string networkAPDnsmasqPIDPath(std::string_view iface) const;

 private:
  CommandRunner& runner_;
  const HostInterfaces& interfaces_;
  std::string state_dir_;
};

// Sends SIGTERM to the process named by a pid file. A missing file, or content that is not a
// number above 1, does nothing; a process that has already ended is fine.
base::Status stopProcessByPIDFile(const std::string& path);

}  // namespace agent
