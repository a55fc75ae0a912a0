// A runner for tests that makes one chosen tool call fail, either without running it (a tool
// that cannot be started) or after running it (a tool that did its work and still reported a
// failure), or answers it with nothing at all, or ends the request's context just before it (a
// controller that gives up at that moment). Every other call passes through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/system/command_runner.h"

namespace agent {

class FaultRunner final : public CommandRunner {
 public:
  using Match = std::function<bool(const std::string& name, const std::vector<std::string>& args)>;
  enum class When { kInsteadOfRunning, kAfterRunning, kSucceedSilently, kCancelTheRequest };

  FaultRunner(std::shared_ptr<CommandRunner> inner, Match match, When when, int times = 1)
      : inner_(std::move(inner)), match_(std::move(match)), when_(when), times_(times) {}

  CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                    const std::vector<std::string>& args) override {
    return call(ctx, name, args, [&] { return inner_->Run(ctx, name, args); });
  }
  CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                         const std::string& name, const std::vector<std::string>& args) override {
    return call(ctx, name, args, [&] { return inner_->RunInput(ctx, input, name, args); });
  }

 private:
  template <class F>
  CommandOutput call(const base::ContextPtr& ctx, const std::string& name,
                     const std::vector<std::string>& args, F run) {
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      if (times_ != 0 && match_(name, args)) {
        fail = true;
        if (times_ > 0) --times_;
      }
    }
    if (!fail) return run();
    if (when_ == When::kSucceedSilently) return CommandOutput{};
    if (when_ == When::kCancelTheRequest) {
      ctx->Cancel();
      return run();
    }
    if (when_ == When::kInsteadOfRunning) {
      return CommandOutput{"", base::Error("start " + name + ": injected failure")};
    }
    CommandOutput out = run();
    out.error = base::Error("exit status 1");
    return out;
  }

  std::shared_ptr<CommandRunner> inner_;
  Match match_;
  When when_;
  std::mutex mu_;
  int times_;  // negative: every matching call
};

// Matches calls of one tool whose arguments are exactly `args`.
inline FaultRunner::Match CallOf(std::string tool, std::vector<std::string> args) {
  return [tool = std::move(tool), args = std::move(args)](const std::string& n,
                                                          const std::vector<std::string>& a) {
    return n == tool && a == args;
  };
}

}  // namespace agent
