// Coalescer: callers asking for the same computation at once share one run of it, and never one
// that began before they asked. A caller that arrives while a run is going waits for the next
// run, which starts once that one ends and serves everyone who arrived meanwhile; so every answer
// is computed entirely after its caller arrived (what it reads is as fresh as its own run would
// have read), while N callers at once cost about two runs instead of N. One run at a time.
//
// The run uses the context of the caller that starts it. When that context ends and the run
// fails, the others do not take the failure as theirs: they start a new run. A waiting caller
// whose own context ends leaves with its context's error. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace base {

template <class T>
class Coalescer {
 public:
  using Shared = std::shared_ptr<const T>;

  Coalescer() = default;
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // The result of a run of `compute` that started after this call began.
  template <class Compute>
  Result<Shared> Run(const ContextPtr& ctx, Compute&& compute) {
    // The callback only wakes the waiters; each one then looks at its own context.
    auto wake = ctx->OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    Result<Shared> out = join(ctx, compute);
    ctx->RemoveCallback(wake);
    return out;
  }

 private:
  struct Round {
    bool done = false;
    bool abandoned = false;  // failed with its starter's context ended: not an answer to share
    Result<Shared> result = Fail("not run");
  };

  template <class Compute>
  Result<Shared> join(const ContextPtr& ctx, Compute& compute) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!next_) next_ = std::make_shared<Round>();
      std::shared_ptr<Round> round = next_;
      // A round in `next_` has not started; the one running is never joined.
      cv_.wait(lock, [&] { return round->done || !running_ || ctx->Done(); });
      if (round->done) {
        if (!round->abandoned) return round->result;
        continue;
      }
      if (ctx->Done()) return Fail(ctx->Err().error());
      next_.reset();
      running_ = true;
      lock.unlock();
      Result<Shared> result = Fail("not run");
      try {
        auto computed = compute(ctx);
        if (computed) {
          result = std::make_shared<const T>(std::move(computed).value());
        } else {
          result = Fail(computed.error());
        }
      } catch (...) {
        finish(lock, *round, Fail("the shared run failed"), true);
        throw;
      }
      const bool abandoned = !result && ctx->Done();
      finish(lock, *round, result, abandoned);
      return result;
    }
  }

  void finish(std::unique_lock<std::mutex>& lock, Round& round, Result<Shared> result,
              bool abandoned) {
    lock.lock();
    running_ = false;
    round.result = std::move(result);
    round.abandoned = abandoned;
    round.done = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::shared_ptr<Round> next_;  // the round that callers arriving now join, not started yet
};

}  // namespace base
