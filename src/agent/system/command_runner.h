// CommandRunner: the one way the agent starts host programs (systemctl, ip, iptables...). The
// system executor holds one, so tests can put a double in place of the host.
//
// ExecRunner, the host runner, starts the program with an argument vector (never through a
// shell; a bare name is looked up on PATH), with standard output and standard error going into
// one pipe in the order written, standard input from `input` (RunInput) or /dev/null (Run). It
// returns the collected output with surrounding white space trimmed, whether or not the program
// succeeded: callers read the output of failing programs too (the state word of a failing
// `systemctl is-active`, the complaint of iptables).
//
// The error is set when the program cannot be started ("start <name>: <cause>"), exits with a
// non-zero status ("exit status 3") or dies of a signal ("signal: killed"). When `ctx` ends first,
// the program is killed with SIGKILL and the call returns at once with an error that wraps the
// context's error ("signal: killed: context canceled"; Is(err, base::ErrCanceled) holds).
// Every child is reaped and every descriptor closed on all paths; the child gets only its three
// standard descriptors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace agent {

// A program's output and, when it failed, why. The output is valid in both cases.
struct CommandOutput {
  std::string output;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  virtual CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                            const std::vector<std::string>& args) = 0;
  virtual CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                                 const std::string& name, const std::vector<std::string>& args) = 0;
};

// Runs programs on this host. Stateless; safe for concurrent use.
class ExecRunner final : public CommandRunner {
 public:
  CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                    const std::vector<std::string>& args) override;
  CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                         const std::string& name, const std::vector<std::string>& args) override;
};

}  // namespace agent
