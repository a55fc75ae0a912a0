#include "agent/system/access_executor.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include "agent/system/access_chains.h"
#include "agent/system/backup_names.h"
#include "agent/system/files.h"
#include "agent/system/host_tools.h"
#include "agent/system/iptables_chains.h"
#include "agent/system/listening_sockets.h"
#include "agent/system/node_identifiers.h"
#include "agent/system/packet_filter.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace agent {

using namespace protocol;
namespace fs = std::filesystem;

namespace {

// The tables the managed chains live in.
constexpr std::string_view kAccessTables[] = {"filter", "mangle", "nat"};

std::string orDefault(std::string_view value, std::string_view fallback) {
  std::string v = base::TrimSpaceCopy(value);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

// The apply steps work on this cleaned copy, so they can compare modes exactly: ` NAT ` becomes
// `nat`, and so does a blank mode. `allowed_subnets` is always set in the result, though it may be
// empty, and ApplyNetworkAccess relies on that when it reads the size.
ApplyNetworkAccessPayload sanitizeNetworkAccessPayload(const ApplyNetworkAccessPayload& p) {
  ApplyNetworkAccessPayload s;
  s.enabled = p.enabled;
  s.snapshot_before_id = p.snapshot_before_id;
  s.interface_name = base::TrimSpaceCopy(p.interface_name);
  s.wifi_ssid = base::TrimSpaceCopy(p.wifi_ssid);
  s.wifi_psk = base::TrimSpaceCopy(p.wifi_psk);
  s.access_mode = base::AsciiLower(orDefault(p.access_mode, "wired"));
  s.mode = base::AsciiLower(orDefault(p.mode, "nat"));
  s.wifi_country = base::AsciiUpper(orDefault(p.wifi_country, "US"));
  s.wifi_channel = p.wifi_channel < 1 ? 6 : p.wifi_channel;
  s.wifi_subnet = orDefault(p.wifi_subnet, "10.77.0.1/24");
  s.wifi_dhcp_start = orDefault(p.wifi_dhcp_start, "10.77.0.50");
  s.wifi_dhcp_end = orDefault(p.wifi_dhcp_end, "10.77.0.200");
  std::set<std::string> subnets;
  if (p.allowed_subnets) {
    for (const std::string& raw : *p.allowed_subnets) {
      std::string_view entry = base::TrimSpace(raw);
      if (entry.empty()) continue;
      if (auto prefix = base::IPPrefix::Parse(entry)) subnets.insert(prefix->ToString());
    }
  }
  s.allowed_subnets = std::vector<std::string>(subnets.begin(), subnets.end());
  return s;
}

base::Status checkConfigurationValues(const ApplyNetworkAccessPayload& s) {
  // The name is also a word of the chains' restore text (access_chains.h).
  if (!s.interface_name.empty() &&
      (!isValidInterfaceName(s.interface_name) || !isRestoreWord(s.interface_name))) {
    return base::Fail("invalid interface_name");
  }
  const std::pair<const char*, const std::string*> lines[] = {
      {"wifi_ssid", &s.wifi_ssid},
      {"wifi_psk", &s.wifi_psk},
      {"wifi_country", &s.wifi_country},
      {"wifi_subnet", &s.wifi_subnet},
      {"wifi_dhcp_start", &s.wifi_dhcp_start},
      {"wifi_dhcp_end", &s.wifi_dhcp_end},
      {"access_mode", &s.access_mode},
      {"mode", &s.mode}};
  for (const auto& [key, value] : lines) {
    if (hasControlCharacter(*value)) {
      return base::Fail(std::string(key) + " must not contain line breaks or control characters");
    }
  }
  return base::Ok();
}

// `wifi_psk` must stay out of this text: the file is written with mode 0644, which lets other
// local users read it.
std::string renderAppliedNetworkAccessState(const ApplyNetworkAccessPayload& s) {
  const std::vector<std::string> subnets = s.allowed_subnets.value_or(std::vector<std::string>{});
  const std::vector<std::string> lines{
      std::string("enabled=") + (s.enabled ? "true" : "false"),
      "interface_name=" + s.interface_name,
      "access_mode=" + s.access_mode,
      "mode=" + s.mode,
      "wifi_ssid=" + s.wifi_ssid,
      "wifi_country=" + s.wifi_country,
      "wifi_channel=" + std::to_string(s.wifi_channel),
      "wifi_subnet=" + s.wifi_subnet,
      "wifi_dhcp_range=" + s.wifi_dhcp_start + "-" + s.wifi_dhcp_end,
      "allowed_subnets=" + base::Join(subnets, ",")};
  return base::Join(lines, "\n") + "\n";
}

// Works the count out from the shape of the rule set, so it must change along with
// applyNetworkAccess. In nat mode each subnet and each uplink has one rule in each of three
// chains, and the 4 is the established rule plus three jumps: two subnets and one uplink give 3*2
// + 3*1 + 4 = 13. Routed mode has no nat chain and no uplink rules, so two subnets give 2*2 + 3 =
// 7.
std::int64_t countNetworkAccessRulesApplied(const ApplyNetworkAccessPayload& s,
                                            std::int64_t uplinks) {
  if (!s.enabled || base::TrimSpace(s.interface_name).empty()) return 0;
  const std::int64_t subnets =
      s.allowed_subnets ? static_cast<std::int64_t>(s.allowed_subnets->size()) : 0;
  if (base::EqualFoldAscii(s.mode, "nat")) return 3 * subnets + 3 * uplinks + 4;
  return 2 * subnets + 3;
}

std::string accessRestoreText(std::string_view saved) {
  return restoreTextFor(saved, {std::begin(kAccessTables), std::end(kAccessTables)});
}

SystemAccessExecutor::SystemAccessExecutor(SystemExecutorConfig cfg,
                                           std::shared_ptr<CommandRunner> runner,
                                           std::shared_ptr<ConfirmWindow> window)
    : cfg_(std::move(cfg)),
      runner_(std::move(runner)),
      interfaces_(*runner_, cfg_.SysClassNetDir),
      ap_(*runner_, interfaces_, cfg_.ManagedStateDir),
      metrics_({.proc_dir = cfg_.ProcDir,
                .sys_class_net_dir = cfg_.SysClassNetDir,
                .state_dir = cfg_.ManagedStateDir},
               cfg_.Clock, cfg_.CPUSampleInterval),
      window_(std::move(window)) {
  if (!cfg_.Clock) cfg_.Clock = std::make_shared<base::SystemClock>();
}

std::string SystemAccessExecutor::networkAccessStatePath() const {
  return (fs::path(cfg_.ManagedStateDir) / "network-access.state").string();
}

std::string SystemAccessExecutor::networkAccessBackupDir() const {
  return (fs::path(cfg_.ManagedStateDir) / "network-access-backups").string();
}

base::Result<std::string> SystemAccessExecutor::writeNetworkAccessBackup(
    std::string_view text, std::string_view snapshot_id) const {
  if (auto st = makeDirs(networkAccessBackupDir(), 0755); !st) {
    return base::Wrap("create network access backup dir", st.error());
  }
  std::string path = (fs::path(networkAccessBackupDir()) /
                      backupFileName("network-access", cfg_.Clock->Now(), snapshot_id))
                         .string();
  if (auto st = writeFileAtomic(path, text, 0644); !st) {
    return base::Wrap("write network access backup", st.error());
  }
  return path;
}

base::Status SystemAccessExecutor::disableNetworkAccess(const Ctx& ctx) {
  RETURN_IF_ERROR(ap_.disableWiFiAP(ctx, ""));
  IptablesChains ipt(*runner_, ctx);
  const std::string forward(kAccessForwardChain), mss(kAccessMSSChain), nat(kAccessNATChain);
  RETURN_IF_ERROR(ipt.deleteIptablesJump("filter", "FORWARD", forward));
  RETURN_IF_ERROR(ipt.deleteIptablesChain("filter", forward));
  RETURN_IF_ERROR(ipt.deleteIptablesJump("nat", "POSTROUTING", nat));
  RETURN_IF_ERROR(ipt.deleteIptablesChain("nat", nat));
  RETURN_IF_ERROR(ipt.deleteIptablesJump("mangle", "FORWARD", mss));
  return ipt.deleteIptablesChain("mangle", mss);
}

base::Result<std::int64_t> SystemAccessExecutor::applyNetworkAccess(
    const Ctx& ctx, const ApplyNetworkAccessPayload& s, std::string_view saved) {
  const std::string& iface = s.interface_name;
  if (!s.enabled || iface.empty()) {
    RETURN_IF_ERROR(disableNetworkAccess(ctx));
    return std::int64_t{0};
  }
  if (s.mode != "nat" && s.mode != "routed") {
    return base::Fail("unsupported network access mode: " + s.mode);
  }
  if (s.access_mode != "wired" && s.access_mode != "wifi_ap") {
    return base::Fail("unsupported network access access_mode: " + s.access_mode);
  }
  if (!interfaces_.interfaceExists(iface)) {
    return base::Fail("interface " + iface + " is not found on host");
  }
  AccessChainsPlan plan{.interface_name = iface,
                        .subnets = s.allowed_subnets.value_or(std::vector<std::string>{}),
                        .nat = s.mode == "nat"};
  if (plan.nat) {
    ASSIGN_OR_RETURN(std::vector<std::string> uplinks, interfaces_.defaultRouteInterfaces(ctx));
    std::copy_if(uplinks.begin(), uplinks.end(), std::back_inserter(plan.uplinks),
                 [&](const std::string& uplink) { return uplink != iface; });
  }
  // One transaction per table instead of a tool run per rule: an apply over many tunnels stays
  // well inside the controller's time limit, and no table is seen half-built.
  ASSIGN_OR_RETURN(AccessChainsText text, accessChainsText(plan, saved));
  CommandOutput loaded = runner_->RunInput(ctx, text.text, "iptables-restore", {"--noflush"});
  if (!loaded.ok()) return accessChainsFailure(loaded, text);

  if (s.access_mode == "wifi_ap") {
    RETURN_IF_ERROR(ap_.applyWiFiAP(ctx, s));
  } else {
    RETURN_IF_ERROR(ap_.disableWiFiAP(ctx, ""));
  }
  return static_cast<std::int64_t>(plan.uplinks.size());
}

base::Result<NetworkAccessApplyResult> SystemAccessExecutor::ApplyNetworkAccess(
    const Ctx& ctx, const ApplyNetworkAccessPayload& p) {
  const ApplyNetworkAccessPayload s = sanitizeNetworkAccessPayload(p);
  RETURN_IF_ERROR(checkConfigurationValues(s));
  if (window_) RETURN_IF_ERROR(window_->RefuseWhileWaiting());
  const bool confirm = p.confirm_within_sec != 0;
  if (confirm) {
    if (!window_) return base::Fail("confirm_within_sec is not supported by this executor");
    RETURN_IF_ERROR(ConfirmWindow::CheckWindow(p.confirm_within_sec));
  }
  if (auto st = makeDirs(cfg_.ManagedStateDir, 0755); !st) {
    return base::Wrap("create state dir", st.error());
  }
  CommandOutput save = runner_->Run(ctx, "iptables-save", {});
  if (!save.ok()) return toolFailure("iptables-save", save);
  const std::string saved = normalizedSave(save.output);
  std::string backup_path;
  if (!saved.empty()) {
    ASSIGN_OR_RETURN(backup_path, writeNetworkAccessBackup(saved, s.snapshot_before_id));
  }

  // Recorded as waiting before anything changes: an agent killed halfway still reverts.
  const std::string change_id = ConfirmWindow::ChangeID(s.snapshot_before_id, cfg_.Clock->Now());
  std::string revert_at;
  if (confirm) {
    const bool ap = s.access_mode == "wifi_ap" && s.enabled && !s.interface_name.empty();
    ASSIGN_OR_RETURN(revert_at,
                     window_->Prepare(ArmedChange{.change_id = change_id,
                                                  .kind = std::string(kChangeNetworkAccess),
                                                  .backup_path = backup_path,
                                                  .restore_text = accessRestoreText(saved),
                                                  .wifi_ap_interface = ap ? s.interface_name : ""},
                                      p.confirm_within_sec));
  }
  auto served = applyNetworkAccess(ctx, s, saved);
  if (!served) {
    const base::Error& failure = served.error();
    // Put the host back even when the request that asked for the change is gone.
    auto restore_ctx = base::Context::WithTimeout(base::Context::Background(), kRestoreTimeout);
    if (s.access_mode == "wifi_ap" && !s.interface_name.empty()) {
      ap_.stopWiFiAPByIface(restore_ctx, s.interface_name);
    }
    const std::string label = backup_path.empty() ? std::string("the empty save") : backup_path;
    if (auto st = rollbackFullIPTables(*runner_, restore_ctx, accessRestoreText(saved), label);
        !st) {
      // A change that waits is tried again when its time comes.
      if (confirm) window_->Start(change_id);
      return base::Wrap("apply network access failed: " + failure.Text() + "; rollback failed",
                        st.error());
    }
    if (confirm) window_->Abandon(change_id);
    if (backup_path.empty()) {
      return base::Wrap(
          "apply network access failed, managed tables emptied (no iptables snapshot available "
          "for rollback)",
          failure);
    }
    return base::Wrap("apply network access failed, rolled back from " + backup_path, failure);
  }

  if (confirm) window_->Start(change_id);
  if (auto st = writeFileAtomic(networkAccessStatePath(), renderAppliedNetworkAccessState(s), 0644);
      !st) {
    return base::Wrap("persist network access state", st.error());
  }
  return NetworkAccessApplyResult{
      .apply_result = "succeeded",
      .backup_path = std::move(backup_path),
      .interface_name = s.interface_name,
      .access_mode = s.access_mode,
      .rules_applied = countNetworkAccessRulesApplied(s, *served),
      .subnets_applied = static_cast<std::int64_t>(s.allowed_subnets->size()),
      .revert_at = std::move(revert_at)};
}

// Wrapping the vector makes the list present even when it is empty, so a host with no interfaces
// to show is answered with [] and not null.
base::Result<SystemAccessExecutor::List<NetworkInterface>>
SystemAccessExecutor::ListNetworkInterfaces(const Ctx& ctx) {
  ASSIGN_OR_RETURN(std::vector<NetworkInterface> list, interfaces_.List(ctx));
  return List<NetworkInterface>(std::move(list));
}

base::Result<SystemAccessExecutor::List<std::string>>
SystemAccessExecutor::ListDefaultRouteInterfaces(const Ctx& ctx) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, interfaces_.defaultRouteInterfaces(ctx));
  return List<std::string>(std::move(names));
}

base::Result<HostMetricsResult> SystemAccessExecutor::GetHostMetrics(const Ctx& ctx) {
  return metrics_.GetHostMetrics(ctx);
}

base::Result<SystemAccessExecutor::List<ListeningSocket>> SystemAccessExecutor::ListListeningPorts(
    const Ctx&) {
  ASSIGN_OR_RETURN(std::vector<ListeningSocket> sockets, readListeningSockets(cfg_.ProcDir));
  return List<ListeningSocket>(std::move(sockets));
}

}  // namespace agent
