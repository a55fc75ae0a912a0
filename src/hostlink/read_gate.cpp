#include "hostlink/read_gate.h"

#include <algorithm>

#include "base/allocator.h"
#include "usecase/port/host_busy.h"

namespace hostlink {

using Clock = std::chrono::steady_clock;

ReadGate::ReadGate(Limits limits)
    : limits_(limits),
      calls_ctx_(base::Context::WithCancel(base::Context::Background())),
      // A thread per call; the queue only bridges a thread that is still finishing its call.
      // Once no read has run for a moment the threads end, as the HTTP lanes' do: each keeps the
      // allocator's cache of what it freed (the agent's answers are decoded on them), and only
      // its end gives that back, to be released with the rest of the free memory.
      pool_({.max_threads = limits.max_in_flight,
             .max_queued = static_cast<std::size_t>(limits.max_in_flight),
             .on_quiet = [] { base::ReleaseFreeMemory(); }}) {}

ReadGate::~ReadGate() {
  calls_ctx_->Cancel();
  pool_.Stop();
}

// The limit itself counts as late: with late_after at 3 s, a flight started at 10 s is late from
// 13 s on.
bool ReadGate::lateAt(Clock::time_point now) const {
  return std::any_of(flights_.begin(), flights_.end(), [&](const auto& entry) {
    return now - entry.second->started >= limits_.late_after;
  });
}

base::Result<ReadGate::Answer> ReadGate::Run(const base::ContextPtr& ctx, const std::string& key,
                                             Call call) {
  std::unique_lock lock(mu_);
  const Clock::time_point now = Clock::now();
  // Checked before joining and before the limit: one late flight refuses reads of other keys too,
  // and a full gate that stalls answers late, not busy.
  if (lateAt(now)) return base::Fail(usecase::port::ErrHostLate);
  if (auto it = flights_.find(key); it != flights_.end()) {
    auto flight = it->second;
    return await(ctx, lock, flight);
  }
  if (static_cast<int>(flights_.size()) >= limits_.max_in_flight) {
    return base::Fail(usecase::port::ErrHostBusy);
  }
  auto flight = std::make_shared<Flight>();
  flight->started = now;
  flights_.emplace(key, flight);
  if (!pool_.TrySubmit([this, key, flight, call = std::move(call)] { fly(key, flight, call); })) {
    // A flight left in the map without a thread would never land, and once late it would make
    // every later read fail.
    flights_.erase(key);
    return base::Fail(usecase::port::ErrHostBusy);
  }
  return await(ctx, lock, flight);
}

void ReadGate::fly(const std::string& key, const std::shared_ptr<Flight>& flight,
                   const Call& call) {
  base::Result<Answer> result = base::Fail(base::Error("agent call ended without an answer"));
  try {
    if (auto answer = call(calls_ctx_); answer) {
      result = Answer(std::make_shared<const net::Response>(std::move(answer).value()));
    } else {
      result = base::Fail(answer.error());
    }
  } catch (...) {
    // The callers waiting are answered with the error above.
  }
  std::lock_guard lock(mu_);
  flight->result = std::move(result);
  flights_.erase(key);
  landed_.notify_all();
}

base::Result<ReadGate::Answer> ReadGate::await(const base::ContextPtr& ctx,
                                               std::unique_lock<std::mutex>& lock,
                                               const std::shared_ptr<Flight>& flight) {
  const Clock::time_point late = flight->started + limits_.late_after;
  // The result is looked at first, so an answer already there wins over an ended context or a
  // passed limit.
  while (!flight->result) {
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    const Clock::time_point now = Clock::now();
    if (now >= late) return base::Fail(usecase::port::ErrHostLate);
    // The caller's context is looked at between short waits.
    landed_.wait_until(lock, std::min(late, now + std::chrono::milliseconds(20)));
  }
  return *flight->result;
}

int ReadGate::InFlight() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(flights_.size());
}

}  // namespace hostlink
