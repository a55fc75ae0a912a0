/*
 * Turns the DNAT lines of a NAT table's text into NATRule records and joins them with the stored
 * rules. A live rule's id and name are built from its own fields, so the same line gets the same
 * id on each read without being saved. Both merges match live and stored rules through one binding
 * key: one merge works out the rules the host should hold, the other the rules a list shows. No
 * state is kept between calls, and the record lists are sorted before they are returned.
 */
#include "usecase/nat/live_rules.h"

#include <algorithm>
#include <unordered_map>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/values.h"
#include "nattext/nat_text.h"
#include "usecase/nat/render.h"

namespace usecase::nat {

namespace {

// The address without a prefix that names exactly that one address.
std::string_view bindingAddress(std::string_view ip) {
  // The result is a view into the caller's text and must be copied before that text goes away, as
  // natRuleBindingKey does at once.
  ip = base::TrimSpace(ip);
  size_t slash = ip.find('/');
  if (slash == std::string_view::npos) return ip;
  std::string_view addr = ip.substr(0, slash), bits = ip.substr(slash + 1);
  auto parsed = base::IPAddr::Parse(addr);
  if (!parsed) return ip;
  // The address family decides which prefix may go. "/32" is dropped from an IPv4 address but
  // stays on an IPv6 one, where it covers a whole range and must not key as a single address.
  if ((parsed->Is4() && bits == "32") || (parsed->Is6() && bits == "128")) return addr;
  return ip;
}

}  // namespace

// The destination is left out, so a rule that now forwards the same port elsewhere still matches.
// Protocol "TCP", port 443 and an IPv4 address ending in "/32" give "tcp|", the bare address, then
// "|443".
std::string natRuleBindingKey(std::string_view external_ip, std::int64_t external_port,
                              std::string_view protocol) {
  return base::AsciiLower(base::TrimSpace(protocol)) + "|" +
         std::string(bindingAddress(external_ip)) + "|" + std::to_string(external_port);
}

std::string bindingKeyOf(const domain::NATRule& r) {
  return natRuleBindingKey(r.ExternalIP, r.ExternalPort, r.Protocol);
}

bool hasOriginalBinding(const domain::NATRule& r) {
  return !base::TrimSpace(r.OriginalExternalIP).empty() || r.OriginalExternalPort != 0 ||
         !base::TrimSpace(r.OriginalProtocol).empty();
}

// For a stored rule that moved from port 80 to 8080 this is the key with port 80, under which the
// live rule is still found.
std::string replacedBindingKeyOf(const domain::NATRule& r) {
  if (!hasOriginalBinding(r)) return bindingKeyOf(r);
  return natRuleBindingKey(r.OriginalExternalIP, r.OriginalExternalPort, r.OriginalProtocol);
}

// The destination is part of the id, so two live lines with one binding but different destinations
// stay distinct.
std::string syntheticLiveRuleID(const domain::LiveNATRule& l) {
  // The address as the host wrote it, so the id stays the one the live line has always had.
  return "nat_live|" + base::AsciiLower(base::TrimSpace(l.Protocol)) + "|" +
         std::string(base::TrimSpace(l.ExternalIP)) + "|" + std::to_string(l.ExternalPort) + "|" +
         std::string(base::TrimSpace(l.DestinationIP)) + "|" + std::to_string(l.DestinationPort);
}

std::string syntheticLiveRuleName(const domain::LiveNATRule& l) {
  return base::AsciiLower(base::TrimSpace(l.Protocol)) + " " +
         std::string(base::TrimSpace(l.ExternalIP)) + ":" + std::to_string(l.ExternalPort) +
         " -> " + std::string(base::TrimSpace(l.DestinationIP)) + ":" +
         std::to_string(l.DestinationPort);
}

domain::NATRule liveRuleRecord(const domain::LiveNATRule& l, const base::Time& now,
                               std::string node_id) {
  domain::NATRule r;
  r.ID = syntheticLiveRuleID(l);
  r.NodeID = std::move(node_id);
  r.Name = syntheticLiveRuleName(l);
  // The addresses are copied as they stand, not trimmed or stripped of a prefix, because
  // renderManagedLine prints them unchanged.
  r.ExternalIP = l.ExternalIP;
  r.ExternalPort = l.ExternalPort;
  r.Protocol = base::AsciiLower(base::TrimSpace(l.Protocol));
  r.DestinationIP = l.DestinationIP;
  r.DestinationPort = l.DestinationPort;
  r.Purpose = "live";
  r.LifecycleStatus = domain::kRuleActive;
  r.VerificationStatus = domain::kVerifyApplied;
  r.SortOrder = l.ExternalPort;
  r.Comment = "live iptables rule";
  r.Enabled = true;
  r.CreatedAt = now;
  r.UpdatedAt = now;
  r.Version = 1;
  return r;
}

std::vector<domain::NATRule> liveRulesToDomain(const std::vector<domain::LiveNATRule>& live,
                                               const base::Time& now) {
  std::vector<domain::NATRule> out;
  out.reserve(live.size());
  for (const domain::LiveNATRule& l : live) out.push_back(liveRuleRecord(l, now));
  sortNATRules(out);
  return out;
}

std::vector<domain::NATRule> liveRulesWithNodes(const std::vector<domain::LiveNATRule>& live,
                                                const node::SubnetOwners& owners,
                                                const base::Time& now) {
  std::vector<domain::NATRule> out;
  out.reserve(live.size());
  for (const domain::LiveNATRule& l : live) {
    out.push_back(liveRuleRecord(l, now, owners.OwnerOf(l.DestinationIP)));
  }
  sortNATRules(out);
  return out;
}

void sortNATRules(std::vector<domain::NATRule>& rules) {
  // The later fields only break ties, which matters because std::sort is not stable and the merge
  // below feeds it from a hash map. Without them, rules sharing a sort order could change places
  // between calls.
  std::sort(rules.begin(), rules.end(), [](const domain::NATRule& x, const domain::NATRule& y) {
    if (x.SortOrder != y.SortOrder) return x.SortOrder < y.SortOrder;
    if (x.ExternalPort != y.ExternalPort) return x.ExternalPort < y.ExternalPort;
    if (x.ExternalIP != y.ExternalIP) return x.ExternalIP < y.ExternalIP;
    return x.ID < y.ID;
  });
}

std::vector<domain::NATRule> mergeLiveRulesWithStoredPatches(
    const std::vector<domain::NATRule>& live, const std::vector<domain::NATRule>& stored) {
  std::unordered_map<std::string, domain::NATRule> desired_by_binding;
  desired_by_binding.reserve(live.size() + stored.size());
  for (const domain::NATRule& l : live) desired_by_binding.insert_or_assign(bindingKeyOf(l), l);
  for (const domain::NATRule& patch : stored) {
    if (base::TrimSpace(patch.VerificationStatus) != domain::kVerifyPendingApply) continue;
    // The erase must come before the insert. A patch that keeps its binding has the same key for
    // both, so the other order would remove the patch itself. A patch from port 80 to 8080 clears
    // 80 and takes 8080; a disabled or archived one only clears, which is how a live rule leaves
    // the desired set.
    desired_by_binding.erase(replacedBindingKeyOf(patch));
    if (isRendered(patch)) desired_by_binding.insert_or_assign(bindingKeyOf(patch), patch);
  }
  std::vector<domain::NATRule> out;
  out.reserve(desired_by_binding.size());
  // The rules are moved out of the map, which is not read again. The check is repeated because the
  // live records passed in have not been tested yet.
  for (auto& [key, rule] : desired_by_binding) {
    if (isRendered(rule)) out.push_back(std::move(rule));
  }
  sortNATRules(out);
  return out;
}

std::vector<domain::NATRule> mergeStoredAndLiveRules(const std::vector<domain::NATRule>& stored,
                                                     const std::vector<domain::NATRule>& live) {
  // Holds positions in `stored`, not copies, so that a match can also be marked in `seen`. With
  // two stored rules at positions 0 and 3 on one binding, 3 wins and 0 is later listed as
  // unmatched.
  std::unordered_map<std::string, size_t> stored_by_binding;
  stored_by_binding.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i)
    stored_by_binding.insert_or_assign(bindingKeyOf(stored[i]), i);
  std::vector<bool> seen(stored.size(), false);
  std::vector<domain::NATRule> out;
  out.reserve(stored.size() + live.size());
  for (const domain::NATRule& l : live) {
    auto hit = stored_by_binding.find(bindingKeyOf(l));
    if (hit == stored_by_binding.end()) {
      out.push_back(l);
      continue;
    }
    seen[hit->second] = true;
    // A copy, since `stored` is const and a second live rule with the same binding may need the
    // record again. The id, comment and other fields not set below stay the stored ones.
    domain::NATRule shown = stored[hit->second];
    shown.ExternalIP = l.ExternalIP;
    shown.ExternalPort = l.ExternalPort;
    shown.Protocol = l.Protocol;
    shown.DestinationIP = l.DestinationIP;
    shown.DestinationPort = l.DestinationPort;
    // A blank live node means the owner is unknown, so it must not wipe out the stored node.
    if (!base::TrimSpace(l.NodeID).empty()) shown.NodeID = l.NodeID;
    shown.Enabled = true;
    shown.LifecycleStatus = domain::kRuleActive;
    shown.VerificationStatus = domain::kVerifyApplied;
    if (base::TrimSpace(shown.Name).empty()) shown.Name = l.Name;
    if (base::TrimSpace(shown.Purpose).empty()) shown.Purpose = l.Purpose;
    out.push_back(std::move(shown));
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!seen[i]) out.push_back(stored[i]);
  }
  sortNATRules(out);
  return out;
}

std::vector<domain::LiveNATRule> parseLiveNATRules(std::string_view text) {
  std::vector<domain::LiveNATRule> rules;
  // The strings are moved out of the parser's lines, so `l` must not be read afterwards. Ids and
  // order are taken over from the parser, and nothing is sorted here.
  for (nattext::DNATLine& l : nattext::readDNATLines(text)) {
    rules.push_back({.ID = std::move(l.id),
                     .Name = std::move(l.line),
                     .ExternalIP = std::move(l.external_ip),
                     .ExternalPort = l.external_port,
                     .Protocol = std::move(l.protocol),
                     .DestinationIP = std::move(l.destination_ip),
                     .DestinationPort = l.destination_port,
                     .Enabled = true});
  }
  return rules;
}

}  // namespace usecase::nat
