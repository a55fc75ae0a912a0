// The access family's managed chains as one input for `iptables-restore --noflush`, so that an
// apply costs one tool run however many subnets it serves. Per table one "*<table> … COMMIT"
// block, which the restore tool loads whole or not at all: it creates the chain or empties it
// (":<chain> - [0:0]"), inserts the jump at the head of the built-in chain unless the save taken
// before the apply holds one (that one keeps its place), and appends the chain's rules. In
// routed mode the nat block deletes the NAT chain and its jumps instead. The tables load one
// after the other: when a later block fails, the earlier ones stay until the apply restores the
// save.
//
// Every value in the text is one word of the restore tool's line syntax: interface names must be
// restore words (below) and prefixes are written by the address parser, so no input can end a
// line, open a quote or start an option. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/system/command_runner.h"
#include "base/result.h"

namespace agent {

inline constexpr std::string_view kAccessForwardChain = "SSTP_ACCESS_FORWARD";
inline constexpr std::string_view kAccessMSSChain = "SSTP_ACCESS_MSS";
inline constexpr std::string_view kAccessNATChain = "SSTP_ACCESS_NAT";

// True when `word` can stand as one value of a restore line exactly as it would as one argument
// of iptables: 1 to 64 ASCII letters, digits and "._-:/", not beginning with "-". The restore
// tool splits lines at blanks and reads quotes and backslashes; none of those can pass.
bool isRestoreWord(std::string_view word);

// What one apply puts into the chains.
struct AccessChainsPlan {
  std::string interface_name;
  std::vector<std::string> subnets;  // address prefixes in their standard form, in order
  std::vector<std::string> uplinks;  // the uplinks served, in order; "nat" mode only
  bool nat = false;                  // "nat" mode: the NAT chain and the uplink rules
};

// The restore input, and for each of its lines what that line does, in the words an apply's
// error uses ("append forward allow rule for 10.8.0.0/24 via lan0").
struct AccessChainsText {
  std::string text;
  std::vector<std::string> purposes;
};

// The input for `plan` over the packet filter `saved` (iptables-save's text, taken before the
// apply). Fails with "invalid interface_name", "invalid default-route interface name <quoted>" or
// "invalid allowed subnet <quoted>" when a value is not a restore word.
base::Result<AccessChainsText> accessChainsText(const AccessChainsPlan& plan,
                                                std::string_view saved);

// The failure of loading `text`: when the tool's output blames a line, "<its purpose>: <failure>";
// otherwise "load access chains (<the output's first line>): <failure>". The failure stays the
// cause, so a cancelled request is still recognised as one.
base::Error accessChainsFailure(const CommandOutput& out, const AccessChainsText& text);

}  // namespace agent
