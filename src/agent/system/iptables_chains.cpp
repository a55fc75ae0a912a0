#include "agent/system/iptables_chains.h"

#include "agent/system/host_tools.h"
#include "base/strings.h"

namespace agent {

namespace {

// "<message>: <failure> (<output>)".
base::Error failureWithOutput(const std::string& message, const CommandOutput& out) {
  return base::Error(message + ": " + out.error->Text() + " (" + out.output + ")");
}

std::string tableChain(const std::string& table, const std::string& chain) {
  return (table.empty() ? std::string("filter") : table) + "/" + chain;
}

}  // namespace

// Compares in lower case against several wordings, since the exit status alone does not tell a
// missing rule from other failures.
bool isMissingIptablesRule(std::string_view output) {
  std::string o = base::AsciiLower(output);
  for (std::string_view marker : {"no chain/target/match by that name", "does not exist",
                                  "does a matching rule exist", "bad rule"}) {
    if (o.find(marker) != std::string::npos) return true;
  }
  return false;
}

CommandOutput IptablesChains::iptables(const std::string& table, std::vector<std::string> args) {
  // The table option goes in front of the command: {"-N", "X"} for nat becomes "-t nat -N X".
  if (!table.empty() && table != "filter") args.insert(args.begin(), {"-t", table});
  return runner_.Run(ctx_, "iptables", args);
}

base::Status IptablesChains::deleteIptablesJump(const std::string& table, const std::string& parent,
                                                const std::string& chain) {
  for (int i = 0; i < kMaxJumpDeletes; ++i) {
    // "-D" removes one matching copy per call, so success means trying again. With two copies, the
    // third call reports a missing rule and ends the loop.
    CommandOutput deleted = iptables(table, {"-D", parent, "-j", chain});
    if (deleted.ok()) continue;
    if (isMissingIptablesRule(deleted.output)) return base::Ok();
    return failureWithOutput("delete jump " + tableChain(table, parent) + " -> " + chain, deleted);
  }
  return base::Ok();
}

base::Status IptablesChains::deleteIptablesChain(const std::string& table,
                                                 const std::string& chain) {
  // The flush comes first because "-X" refuses a chain that still has rules.
  CommandOutput flushed = iptables(table, {"-F", chain});
  if (!flushed.ok() && !isMissingIptablesRule(flushed.output)) {
    return failureWithOutput("flush chain " + tableChain(table, chain), flushed);
  }
  CommandOutput deleted = iptables(table, {"-X", chain});
  if (!deleted.ok() && !isMissingIptablesRule(deleted.output)) {
    return failureWithOutput("delete chain " + tableChain(table, chain), deleted);
  }
  return base::Ok();
}

}  // namespace agent
