/*
 * Puts a wireless interface into access point mode by writing two configuration files, running ip
 * and iw, and starting hostapd and dnsmasq. applyWiFiAP checks the whole payload first, then
 * clears the interface through stopWiFiAPByIface, and only then writes files and starts daemons.
 * The file paths are derived from the interface name alone, so a later stop finds the pid files
 * without any state held in memory. disableWiFiAP works the same way: with no interface given, it
 * recovers the names from the pid files on disk.
 */
#include "agent/system/wifi_ap.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "agent/system/files.h"
#include "agent/system/host_tools.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace agent {

using protocol::ApplyNetworkAccessPayload;

namespace {

// Limit handed to the AP mode probe, so that applying waits a bounded time for it.
constexpr std::chrono::milliseconds kAPSupportTimeout{3000};
constexpr size_t kMinPassphraseBytes = 8;

// False for malformed text as well as for a valid IPv6 address.
bool isIPv4(std::string_view text) {
  auto addr = base::IPAddr::Parse(text);
  return addr && addr->Is4();
}

}  // namespace

// Values are copied in as they stand; the range and length checks are in applyWiFiAP. hw_mode=g
// means the 2.4 GHz band, which is why the channel is limited to 1..13 there, and ieee80211d=1
// needs the country_code line to be present.
std::string renderHostapdConfig(const ApplyNetworkAccessPayload& p) {
  const std::vector<std::string> lines{"interface=" + p.interface_name,
                                       "driver=nl80211",
                                       "ssid=" + p.wifi_ssid,
                                       "country_code=" + p.wifi_country,
                                       "hw_mode=g",
                                       "channel=" + std::to_string(p.wifi_channel),
                                       "ieee80211d=1",
                                       "wmm_enabled=1",
                                       "auth_algs=1",
                                       "wpa=2",
                                       "wpa_key_mgmt=WPA-PSK",
                                       "rsn_pairwise=CCMP",
                                       "wpa_passphrase=" + p.wifi_psk};
  return base::Join(lines, "\n") + "\n";
}

std::string renderDnsmasqConfig(std::string_view gateway, const ApplyNetworkAccessPayload& p) {
  const std::vector<std::string> lines{
      "interface=" + p.interface_name,
      "bind-interfaces",
      "port=0",  // DHCP only, no DNS
      "domain-needed",
      "bogus-priv",
      "dhcp-range=" + p.wifi_dhcp_start + "," + p.wifi_dhcp_end + ",12h",
      "dhcp-option=3," + std::string(gateway),
      "dhcp-option=6,1.1.1.1,8.8.8.8"};
  return base::Join(lines, "\n") + "\n";
}

base::Status stopProcessByPIDFile(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    if (base::Is(content.error(), ErrNotExist)) return base::Ok();
    return content.error();
  }
  // Pid files usually end in a newline, which would otherwise fail the whole-text check below.
  std::string_view text = base::TrimSpace(*content);
  long long pid = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The entire text must be the number: "812" is accepted, "812 x" is not. Values up to 1 must
  // never reach kill: 0 signals the agent's own process group, -1 every process it may signal, and
  // 1 is init.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || pid <= 1) return base::Ok();
  // ESRCH means the process is already gone, which is the wanted result; other failures, such as
  // EPERM, are reported.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
    return fileError("kill", std::to_string(pid), errno);
  }
  return base::Ok();
}

std::string WiFiAccessPoint::networkAPDir() const {
  return (std::filesystem::path(state_dir_) / "network-ap").string();
}

std::string WiFiAccessPoint::networkAPHostapdConfigPath(std::string_view iface) const {
  return networkAPDir() + "/hostapd-" + std::string(iface) + ".conf";
}
std::string WiFiAccessPoint::networkAPDnsmasqConfigPath(std::string_view iface) const {
  return networkAPDir() + "/dnsmasq-" + std::string(iface) + ".conf";
}
std::string WiFiAccessPoint::networkAPHostapdPIDPath(std::string_view iface) const {
  return networkAPDir() + "/hostapd-" + std::string(iface) + ".pid";
}
std::string WiFiAccessPoint::networkAPDnsmasqPIDPath(std::string_view iface) const {
  return networkAPDir() + "/dnsmasq-" + std::string(iface) + ".pid";
}

// The pid files are read before they are removed below, since they are the only link to the
// daemons. Safe to call for an interface with no access point: missing pid files count as success
// and the other results are dropped.
void WiFiAccessPoint::stopWiFiAPByIface(const base::ContextPtr& ctx, const std::string& iface) {
  (void)stopProcessByPIDFile(networkAPDnsmasqPIDPath(iface));
  (void)stopProcessByPIDFile(networkAPHostapdPIDPath(iface));
  runner_.Run(ctx, "iw", {"dev", iface, "set", "type", "managed"});
  runner_.Run(ctx, "ip", {"addr", "flush", "dev", iface});
  // Removing the hostapd pid file also takes the interface off the list that disableWiFiAP builds.
  for (const std::string& path :
       {networkAPHostapdPIDPath(iface), networkAPDnsmasqPIDPath(iface),
        networkAPHostapdConfigPath(iface), networkAPDnsmasqConfigPath(iface)}) {
    (void)removeFile(path);
  }
}

// A given interface is stopped without looking for its pid file first. A state directory that does
// not exist means no access point was ever set up, so that is success.
base::Status WiFiAccessPoint::disableWiFiAP(const base::ContextPtr& ctx, std::string_view iface) {
  if (!iface.empty()) {
    stopWiFiAPByIface(ctx, std::string(iface));
    return base::Ok();
  }
  auto entries = readDir(networkAPDir());
  if (!entries) {
    if (base::Is(entries.error(), ErrNotExist)) return base::Ok();
    return base::Wrap("read network ap state dir", entries.error());
  }
  for (const DirEntry& e : *entries) {
    std::string_view name = base::TrimSpace(e.name);
    if (!name.starts_with("hostapd-") || !name.ends_with(".pid")) continue;
    // Drops the 8 characters of "hostapd-" and the 4 of ".pid": "hostapd-wlan0.pid" has 17,
    // leaving 5, "wlan0". The prefix and suffix cannot overlap, so a name that passed the check
    // has at least 12 characters and the subtraction cannot wrap.
    std::string_view running = name.substr(8, name.size() - 12);  // between the two
    if (running.empty()) continue;
    stopWiFiAPByIface(ctx, std::string(running));
  }
  return base::Ok();
}

// Everything up to the tool lookup only checks, so a refused payload leaves a running access point
// untouched. From stopWiFiAPByIface on, the steps change the host and the first failure returns
// without undoing the earlier ones.
base::Status WiFiAccessPoint::applyWiFiAP(const base::ContextPtr& ctx,
                                          const ApplyNetworkAccessPayload& p) {
  const std::string& iface = p.interface_name;
  if (!interfaces_.isWirelessInterface(iface)) {
    return base::Fail("interface " + iface + " is not wireless");
  }
  if (!detectHostAPModeSupport(ctx, runner_, kAPSupportTimeout)) {
    return base::Fail("host does not report AP mode support via iw list");
  }
  if (p.wifi_ssid.empty()) return base::Fail("wifi_ssid is required for wifi_ap mode");
  // WPA2 passphrases have at least 8 characters, and hostapd refuses a configuration with a
  // shorter one; checking here reports it before anything is stopped.
  if (p.wifi_psk.size() < kMinPassphraseBytes) {
    return base::Fail("wifi_psk must be at least 8 characters");
  }
  if (p.wifi_channel < 1 || p.wifi_channel > 13) {
    return base::Fail("wifi_channel must be in range 1..13");
  }
  // The address part serves as the clients' gateway, and the same text is later added to the
  // interface. It therefore has to carry the host's own address, not just name the network.
  auto subnet = base::IPPrefix::Parse(p.wifi_subnet);
  if (!subnet || !subnet->Addr().Is4()) return base::Fail("wifi_subnet must be valid IPv4 CIDR");
  if (!isIPv4(p.wifi_dhcp_start)) return base::Fail("wifi_dhcp_start must be valid IPv4 address");
  if (!isIPv4(p.wifi_dhcp_end)) return base::Fail("wifi_dhcp_end must be valid IPv4 address");
  for (std::string_view tool : {"hostapd", "dnsmasq", "ip"}) {
    if (!onSearchPath(tool)) return base::Fail(std::string(tool) + " binary is not found");
  }

  // Comes before the new files are written, because it deletes the configuration files at these
  // same paths.
  stopWiFiAPByIface(ctx, iface);
  if (auto st = makeDirs(networkAPDir(), 0755); !st) {
    return base::Wrap("create network ap state dir", st.error());
  }
  if (auto st = writeFileAtomic(networkAPHostapdConfigPath(iface), renderHostapdConfig(p), 0600);
      !st) {
    return base::Wrap("write hostapd config", st.error());
  }
  const std::string gateway = subnet->Addr().ToString();
  if (auto st =
          writeFileAtomic(networkAPDnsmasqConfigPath(iface), renderDnsmasqConfig(gateway, p), 0644);
      !st) {
    return base::Wrap("write dnsmasq config", st.error());
  }

  // Tool output quoted in an error never shows the passphrase.
  auto quoted = [&](const CommandOutput& out) {
    return p.wifi_psk.empty() ? out.output : base::ReplaceAll(out.output, p.wifi_psk, "[redacted]");
  };
  // Call only with a failed result, since it dereferences out.error. Output is added where
  // with_output is set: for the iw type change and the two daemons.
  auto failed = [&](const std::string& message, const CommandOutput& out, bool with_output) {
    std::string text = message + ": " + out.error->Text();
    if (with_output) text += " (" + quoted(out) + ")";
    return base::Status(base::Error(text));
  };
  // The interface goes down first because drivers commonly refuse a type change while it is up.
  if (auto out = runner_.Run(ctx, "ip", {"link", "set", iface, "down"}); !out.ok()) {
    return failed("ip link set " + iface + " down", out, false);
  }
  if (auto out = runner_.Run(ctx, "iw", {"dev", iface, "set", "type", "__ap"}); !out.ok()) {
    return failed("set interface " + iface + " type __ap", out, true);
  }
  // Flushed again although the stop above did so, because here a failure counts: a leftover
  // address could make the add below fail or leave the interface with two.
  if (auto out = runner_.Run(ctx, "ip", {"addr", "flush", "dev", iface}); !out.ok()) {
    return failed("ip addr flush dev " + iface, out, false);
  }
  if (auto out = runner_.Run(ctx, "ip", {"addr", "add", p.wifi_subnet, "dev", iface}); !out.ok()) {
    return failed("ip addr add " + p.wifi_subnet + " dev " + iface, out, false);
  }
  if (auto out = runner_.Run(ctx, "ip", {"link", "set", iface, "up"}); !out.ok()) {
    return failed("ip link set " + iface + " up", out, false);
  }
  // -B sends hostapd to the background once it is set up, so Run returns, and -P writes the pid
  // file that a later stop reads.
  if (auto out = runner_.Run(
          ctx, "hostapd",
          {"-B", "-P", networkAPHostapdPIDPath(iface), networkAPHostapdConfigPath(iface)});
      !out.ok()) {
    return failed("start hostapd", out, true);
  }
  // Started last, when the interface is up and has its address: dnsmasq serves a dhcp-range only
  // on an interface with an address in that subnet. It goes into the background by default.
  if (auto out = runner_.Run(ctx, "dnsmasq",
                             {"--conf-file=" + networkAPDnsmasqConfigPath(iface),
                              "--pid-file=" + networkAPDnsmasqPIDPath(iface)});
      !out.ok()) {
    return failed("start dnsmasq", out, true);
  }
  return base::Ok();
}

}  // namespace agent
