// The pure half of the NAT desired state: how a DNAT rule the agent reports live becomes a
// NATRule record (its content-derived id and name), the binding key that matches live and stored
// rules, the order of every rule list, and the live merge that lays the stored patches over the
// live rules. Nothing here reads the store or asks the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "domain/host_records.h"
#include "domain/nat_rule.h"
#include "usecase/node/subnet_owners.h"

namespace usecase::nat {

// "<protocol trimmed, lower case>|<external address trimmed>|<port>": one forward on the host.
// An address with a single-address prefix ("/32" for IPv4, "/128" for IPv6) keys as the bare
// address: the host's save tool prints "-d 203.0.113.5/32" for a rule loaded as
// "-d 203.0.113.5", and both are one forward. Other texts compare as they stand.
std::string natRuleBindingKey(std::string_view external_ip, std::int64_t external_port,
                              std::string_view protocol);
// The binding key of the rule's current binding.
std::string bindingKeyOf(const domain::NATRule& rule);
// The key of the binding the rule replaces: its original binding when it has one, else its
// current binding.
std::string replacedBindingKeyOf(const domain::NATRule& rule);
// The rule carries an original binding (any of the three original fields set).
bool hasOriginalBinding(const domain::NATRule& rule);

// "nat_live|<binding key>|<destination trimmed>|<destination port>".
std::string syntheticLiveRuleID(const domain::LiveNATRule& live);
// "<protocol> <external>:<port> -> <destination>:<port>", texts trimmed, protocol lower case.
std::string syntheticLiveRuleName(const domain::LiveNATRule& live);

// The record of a live rule: synthetic id and name, purpose "live", "active", "applied",
// comment "live iptables rule", enabled, sort order the port, version 1, times `now`; `node_id`
// as given (empty in the desired state).
domain::NATRule liveRuleRecord(const domain::LiveNATRule& live, const base::Time& now,
                               std::string node_id = "");
// The managed DNAT lines of a NAT table's text, as live rules: numbered "nat_live_<n>" in text
// order, named by their line, enabled, sorted by external port, then external address.
std::vector<domain::LiveNATRule> parseLiveNATRules(std::string_view text);

// Every live rule as a record without a node, sorted.
std::vector<domain::NATRule> liveRulesToDomain(const std::vector<domain::LiveNATRule>& live,
                                               const base::Time& now);
// Every live rule as a record with the node whose subnet holds its destination, sorted.
std::vector<domain::NATRule> liveRulesWithNodes(const std::vector<domain::LiveNATRule>& live,
                                                const node::SubnetOwners& owners,
                                                const base::Time& now);

// By sort order, then external port, then external address (bytes), then id (bytes).
void sortNATRules(std::vector<domain::NATRule>& rules);

// The desired rules: the live rules by binding (the later of two with one binding wins); then,
// in the stored order, each stored rule whose trimmed verification status is "pending_apply"
// removes the rule under the binding it replaces and, when it is rendered (enabled, not
// archived), takes its own binding. The rendered rules of the result, sorted.
std::vector<domain::NATRule> mergeLiveRulesWithStoredPatches(
    const std::vector<domain::NATRule>& live, const std::vector<domain::NATRule>& stored);

// The port forward list: each live rule whose binding a stored rule has (the later in list order
// of two) is shown as that stored rule with the live binding and destination, the live node
// when known, enabled, "active" and "applied", and the live name and purpose only where the
// stored ones are blank; every other live rule as it is; then every stored rule no live rule
// matched. Sorted.
std::vector<domain::NATRule> mergeStoredAndLiveRules(const std::vector<domain::NATRule>& stored,
                                                     const std::vector<domain::NATRule>& live);

}  // namespace usecase::nat
