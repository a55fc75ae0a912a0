// Facts about the host's network interfaces: the entries of /sys/class/net (or the directory
// configured in its place), default-route uplinks from `ip route show default`, IPv4 addresses
// from `ip -o -4 addr show dev`. Reads only; safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/records.h"
#include "agent/system/command_runner.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

// The limit of the helper queries made while listing interfaces.
inline constexpr std::chrono::milliseconds kInterfaceQueryTimeout{1200};

// Not "lo", and not (lower-cased) beginning with ppp, tun, tap, veth, docker or br.
bool isPhysicalInterfaceName(std::string_view name);

// A name the kernel could give an interface: 1 to 15 bytes, not "." or "..", without "/", ":",
// white space or control characters. Names that fail cannot be confined to a path element.
bool isValidInterfaceName(std::string_view name);

// The distinct interfaces named after "dev" on the "default" lines of `ip route show default`,
// sorted.
std::vector<std::string> parseDefaultRouteInterfaces(std::string_view output);

// True when `iw list`, run within `timeout`, reports access-point mode ("* AP").
bool detectHostAPModeSupport(const base::ContextPtr& ctx, CommandRunner& runner,
                             std::chrono::milliseconds timeout);

class HostInterfaces {
 public:
  HostInterfaces(CommandRunner& runner, std::string sys_class_net_dir)
      : runner_(runner), sys_class_net_dir_(std::move(sys_class_net_dir)) {}

  // "list default routes: …" when `ip` fails.
  base::Result<std::vector<std::string>> defaultRouteInterfaces(const base::ContextPtr& ctx);
  // The physical interfaces with a "device" entry, sorted by name ("read /sys/class/net: …").
  base::Result<std::vector<protocol::NetworkInterface>> List(const base::ContextPtr& ctx);

  bool interfaceExists(std::string_view name) const;
  bool isWirelessInterface(std::string_view name) const;
  // IPv4 addresses with prefix length, sorted; empty on any failure.
  std::vector<std::string> readIPv4CIDRs(const base::ContextPtr& ctx, const std::string& name);

 private:
  std::string entryPath(std::string_view name, std::string_view file = "") const;
  std::string readTrimmedFile(std::string_view name, std::string_view file) const;

  CommandRunner& runner_;
  std::string sys_class_net_dir_;
};

}  // namespace agent
