// The NAT rules render: the text in the host packet filter's save/restore format that the agent
// loads into the host's `nat` table. It holds the `nat` table only: "*nat", the chain
// declarations, one managed DNAT line per rendered rule, the rule lines the system does not
// manage (kept from the live table), "COMMIT"; lines joined by "\n", no trailing newline.
// Every function here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/nat_rule.h"

namespace usecase::nat {

// What the live `nat` table contributes to a render: its chain declarations and every rule line
// the system does not manage, trimmed, in their live order.
struct LiveBase {
  std::vector<std::string> Chains;
  std::vector<std::string> Preserved;
};

// A trimmed line that begins with "-A PREROUTING " and contains " DNAT ": every DNAT rule of
// PREROUTING counts as managed, whoever made it.
bool isManagedPREROUTINGDNATLine(std::string_view trimmed);

// A rule is rendered when it is enabled and its lifecycle status is not exactly "archived".
bool isRendered(const domain::NATRule& rule);

// "-A PREROUTING -p <protocol> -d <external_ip> --dport <port> -j DNAT --to-destination
// <destination_ip>:<port>": the protocol in lower case, every other value as it stands.
std::string renderManagedLine(const domain::NATRule& rule);

// The managed lines of the rendered rules, in list order.
std::vector<std::string> renderManagedPREROUTINGDNATLines(
    const std::vector<domain::NATRule>& rules);

// The chain declarations and the unmanaged rule lines of the live text's `nat` table; comment
// lines, other tables and anything after the table's "COMMIT" are ignored.
LiveBase extractLiveNATBaseLines(std::string_view live_render);

// "*nat", ":PREROUTING ACCEPT [0:0]", the managed lines, "COMMIT".
std::string RenderRules(const std::vector<domain::NATRule>& rules);

// The live base's chain declarations (or ":PREROUTING ACCEPT [0:0]" when it has none), the
// managed lines, then the preserved lines; RenderRules when the live base is empty.
std::string RenderRulesWithLiveBase(std::string_view live_render,
                                    const std::vector<domain::NATRule>& rules);

// The text without the white space around it, split at every "\n"; an empty text has no lines.
// The lines themselves are not trimmed.
std::vector<std::string> normalizeLines(std::string_view text);

// Lines that, trimmed, are not empty, not "#…", "*…" or ":…", and not "COMMIT".
std::int64_t countRenderedRules(std::string_view text);

}  // namespace usecase::nat
