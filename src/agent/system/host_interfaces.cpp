/*
 * Describes the host's network interfaces from two sources: small files under sys_class_net_dir_
 * and the output of the ip and iw programs. List ties them together: it reads the directory, asks
 * once for the default routes, then fills one record for each name that passes the physical
 * checks. Only an unreadable directory makes List fail; a missing file or failing program just
 * leaves its field empty, false or zero. Called directly, defaultRouteInterfaces does report a
 * failing ip.
 */
#include "agent/system/host_interfaces.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "agent/system/files.h"
#include "agent/system/host_tools.h"
#include "agent/system/node_identifiers.h"
#include "base/strings.h"

namespace agent {

using protocol::NetworkInterface;

namespace {

std::int64_t decimalOrZero(std::string_view s) {
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number: "1500" gives 1500, while "", "15x" and a value out of range
  // give 0. A minus sign is accepted, so "-1" comes back as -1.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

bool isPhysicalInterfaceName(std::string_view name) {
  if (name.empty() || name == "lo") return false;
  std::string lower = base::AsciiLower(name);
  // These are prefixes, so "br" covers "br0" and "br-lan" but also any other name that starts with
  // it.
  for (std::string_view prefix : {"ppp", "tun", "tap", "veth", "docker", "br"}) {
    if (lower.starts_with(prefix)) return false;
  }
  return true;
}

bool isValidInterfaceName(std::string_view name) {
  // Linux keeps an interface name in 16 bytes including the final NUL, hence at most 15. The dot
  // names and the slash refused below are path syntax, and entryPath uses names as path parts.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  if (hasControlCharacter(name)) return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == ' ') return false;
  }
  return true;
}

std::vector<std::string> parseDefaultRouteInterfaces(std::string_view output) {
  std::set<std::string> names;
  for (const std::string& line : base::Split(output, "\n")) {
    std::vector<std::string> words = base::Fields(line);
    if (words.empty() || words[0] != "default") continue;
    // "default dev ppp0 scope link" gives "ppp0"; a "dev" at the end of a line has no name after
    // it and is passed over. The set merges several routes through one interface, and the result
    // is in name order, not by metric.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "dev") continue;
      std::string name = base::TrimSpaceCopy(words[i + 1]);
      if (!name.empty()) names.insert(name);
      break;  // only the first "dev" of a line counts
    }
  }
  return {names.begin(), names.end()};
}

bool detectHostAPModeSupport(const base::ContextPtr& ctx, CommandRunner& runner,
                             std::chrono::milliseconds timeout) {
  auto limited = base::Context::WithTimeout(ctx, timeout);
  CommandOutput out = runner.Run(limited, "iw", {"list"});
  if (!out.ok()) return false;
  // With tabs turned into spaces, the second search also finds an AP set off by a tab. It needs
  // the newline, so that a longer word starting with AP does not match there.
  std::string text = base::ReplaceAll(out.output, "\t", " ");
  return text.find("* AP") != std::string::npos || text.find(" AP\n") != std::string::npos;
}

std::string HostInterfaces::entryPath(std::string_view name, std::string_view file) const {
  std::filesystem::path p = std::filesystem::path(sys_class_net_dir_) / std::string(name);
  if (!file.empty()) p /= std::string(file);
  return p.string();
}

std::string HostInterfaces::readTrimmedFile(std::string_view name, std::string_view file) const {
  // An unreadable file looks like an empty one. That is normal here: Linux refuses to read
  // "carrier" while an interface is down, and List then reports no carrier.
  auto content = readFile(entryPath(name, file));
  return content ? base::TrimSpaceCopy(*content) : std::string();
}

bool HostInterfaces::interfaceExists(std::string_view name) const {
  return pathExists(entryPath(name));
}

bool HostInterfaces::isWirelessInterface(std::string_view name) const {
  return pathExists(entryPath(name, "wireless"));
}

base::Result<std::vector<std::string>> HostInterfaces::defaultRouteInterfaces(
    const base::ContextPtr& ctx) {
  // Sets no time limit of its own, so the caller's context must bound the wait, as List does.
  CommandOutput out = runner_.Run(ctx, "ip", {"route", "show", "default"});
  if (!out.ok()) return toolFailure("list default routes", out);
  return parseDefaultRouteInterfaces(out.output);
}

std::vector<std::string> HostInterfaces::readIPv4CIDRs(const base::ContextPtr& ctx,
                                                       const std::string& name) {
  auto limited = base::Context::WithTimeout(ctx, kInterfaceQueryTimeout);
  // With -o each address takes one line, and the word after "inet" is the address with its prefix
  // length. On failure or timeout the list is empty, which looks the same as an interface without
  // addresses.
  CommandOutput out = runner_.Run(limited, "ip", {"-o", "-4", "addr", "show", "dev", name});
  std::set<std::string> cidrs;
  if (!out.ok()) return {};
  for (const std::string& line : base::Split(out.output, "\n")) {
    std::vector<std::string> words = base::Fields(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "inet") cidrs.insert(base::TrimSpaceCopy(words[i + 1]));
    }
  }
  cidrs.erase("");
  return {cidrs.begin(), cidrs.end()};
}

base::Result<std::vector<NetworkInterface>> HostInterfaces::List(const base::ContextPtr& ctx) {
  auto entries = readDir(sys_class_net_dir_);
  if (!entries) return base::Wrap("read " + sys_class_net_dir_, entries.error());
  std::vector<std::string> defaults;
  {
    // The limit applies to this one command; every later query gets a fresh one, so the longest
    // possible listing time grows with the number of interfaces. On failure defaults stays empty
    // and no interface is marked as a default route.
    auto limited = base::Context::WithTimeout(ctx, kInterfaceQueryTimeout);
    if (auto d = defaultRouteInterfaces(limited)) defaults = std::move(*d);
  }
  std::vector<NetworkInterface> out;
  bool ap_asked = false, ap_capable = false;
  for (const DirEntry& e : *entries) {
    std::string name = base::TrimSpaceCopy(e.name);
    // The name check knows only a few prefixes. The "device" entry, present where a device backs
    // the interface, also drops virtual ones such as "dummy0".
    if (name.empty() || !isPhysicalInterfaceName(name) || !pathExists(entryPath(name, "device"))) {
      continue;
    }
    NetworkInterface n{.name = name, .display_name = name, .physical = true};
    n.wireless = isWirelessInterface(name);
    n.oper_state = readTrimmedFile(name, "operstate");
    n.carrier = readTrimmedFile(name, "carrier") == "1";
    n.mac_address = readTrimmedFile(name, "address");
    n.default_route = std::find(defaults.begin(), defaults.end(), name) != defaults.end();
    n.mtu = decimalOrZero(readTrimmedFile(name, "mtu"));
    // Linux may report -1 for an unknown speed, and an unreadable file gives 0; both leave
    // speed_mbps unset.
    if (std::int64_t speed = decimalOrZero(readTrimmedFile(name, "speed")); speed > 0) {
      n.speed_mbps = speed;
    }
    n.ipv4_cidrs = readIPv4CIDRs(ctx, name);
    if (n.wireless) {
      // One question for the whole listing: the answer is about the host, not the interface.
      if (!ap_asked) ap_capable = detectHostAPModeSupport(ctx, runner_, kInterfaceQueryTimeout);
      ap_asked = true;
      n.ap_capable = ap_capable;
    }
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.name < b.name; });
  return out;
}

}  // namespace agent
