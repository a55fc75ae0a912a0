// The iptables calls that build and remove the access family's managed chains: each chain is
// created (or found) and flushed, and reached by one jump at the head of a built-in chain. For
// the `filter` table the "-t" pair is left out; messages then name the table "filter".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/system/command_runner.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

// True when iptables' complaint says the rule or chain is not there.
bool isMissingIptablesRule(std::string_view output);

class IptablesChains {
 public:
  IptablesChains(CommandRunner& runner, base::ContextPtr ctx)
      : runner_(runner), ctx_(std::move(ctx)) {}

  // Creates the chain unless it exists, then flushes it: it is empty afterwards.
  base::Status ensureIptablesChain(const std::string& table, const std::string& chain);
  // Inserts the jump at the head of `parent` unless a jump is there already (which keeps its
  // place).
  base::Status ensureIptablesJump(const std::string& table, const std::string& parent,
                                  const std::string& chain);
  // Deletes every copy of the jump, at most 32; a missing jump or chain is fine.
  base::Status deleteIptablesJump(const std::string& table, const std::string& parent,
                                  const std::string& chain);
  // Flushes and deletes the chain; a missing chain is fine.
  base::Status deleteIptablesChain(const std::string& table, const std::string& chain);
  // Appends a rule; the caller words the error.
  CommandOutput Append(const std::string& table, const std::string& chain,
                       const std::vector<std::string>& rule);

 private:
  CommandOutput iptables(const std::string& table, std::vector<std::string> args);

  CommandRunner& runner_;
  base::ContextPtr ctx_;
};

}  // namespace agent
