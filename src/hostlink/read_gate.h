// ReadGate: how vpndeck's reads of the agent wait, so that a stalled agent costs its callers
// a moment each instead of a time limit each.
// - Identical reads (the same key: command and payload) that overlap share one call: the first
//   caller starts it, later ones join and get the same answer.
// - Calls run on the gate's own threads under the gate's own context, never a caller's: a
//   caller that leaves does not cut short the call the others share.
// - At most `max_in_flight` distinct calls run at once; a read beyond that fails at once with
//   usecase::port::ErrHostBusy.
// - A call without an answer after `late_after` is late: every caller waiting for it stops
//   with usecase::port::ErrHostLate, and while it is still running (until its own time limit)
//   new reads fail with that error at once.
// A failed call gives every caller that shared it the same error. After a second without a
// call the gate's threads end and the allocator's free memory goes back to the system.
// Destroying the gate cancels the calls still running and waits for them. Safe for concurrent
// use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"
#include "net/worker_pool.h"

namespace hostlink {

class ReadGate {
 public:
  struct Limits {
    int max_in_flight = 8;
    std::chrono::steady_clock::duration late_after = std::chrono::seconds(3);
  };
  using Answer = std::shared_ptr<const net::Response>;
  // Makes the call under `ctx`, the gate's context.
  using Call = std::function<base::Result<net::Response>(const base::ContextPtr& ctx)>;

  explicit ReadGate(Limits limits);
  ~ReadGate();
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // The answer of the read named `key`: from the identical call in flight, or from `call`,
  // started now. `ctx` ends this caller's wait only.
  base::Result<Answer> Run(const base::ContextPtr& ctx, const std::string& key, Call call);

  // Distinct calls running now (for tests and diagnostics).
  int InFlight() const;

 private:
  struct Flight {
    std::chrono::steady_clock::time_point started;
    std::optional<base::Result<Answer>> result;
  };
  // Whether a call running at `now` has been running for late_after; mu_ held.
  bool lateAt(std::chrono::steady_clock::time_point now) const;
  // Waits for the flight's answer, until it is late or `ctx` ends; mu_ held by `lock`.
  base::Result<Answer> await(const base::ContextPtr& ctx, std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Flight>& flight);
  // Runs on a gate thread: makes the call and hands its answer to whoever waits.
  void fly(const std::string& key, const std::shared_ptr<Flight>& flight, const Call& call);

  const Limits limits_;
  const base::ContextPtr calls_ctx_;
  mutable std::mutex mu_;
  std::condition_variable landed_;  // a flight got its answer
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  net::WorkerPool pool_;  // last: stopped (joined) before the members above go
};

}  // namespace hostlink
