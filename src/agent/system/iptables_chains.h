// The iptables calls that remove the access family's managed chains and their jumps, one tool
// run each (building them is one restore, access_chains.h). For the `filter` table the "-t" pair
// is left out; messages then name the table "filter".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/system/command_runner.h"
#include "base/context.h"
#include "base/result.h"

namespace agent {

// The most copies of a jump that one removal deletes.
inline constexpr int kMaxJumpDeletes = 32;

// True when iptables' complaint says the rule or chain is not there.
bool isMissingIptablesRule(std::string_view output);

class IptablesChains {
 public:
  IptablesChains(CommandRunner& runner, base::ContextPtr ctx)
      : runner_(runner), ctx_(std::move(ctx)) {}

  // Deletes every copy of the jump, at most 32; a missing jump or chain is fine.
  base::Status deleteIptablesJump(const std::string& table, const std::string& parent,
                                  const std::string& chain);
  // Flushes and deletes the chain; a missing chain is fine.
  base::Status deleteIptablesChain(const std::string& table, const std::string& chain);

 private:
  CommandOutput iptables(const std::string& table, std::vector<std::string> args);

  CommandRunner& runner_;
  base::ContextPtr ctx_;
};

}  // namespace agent
