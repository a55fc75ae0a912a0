// Spreads the watch's restarts out: at most `per_minute` in any minute, each gap between two
// restarts the even share of a minute stretched by a random jitter of up to a quarter, so
// restarts after an outage neither come all at once nor in lockstep. Not safe for concurrent
// use: the watch's pass owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "base/time.h"

namespace usecase::watch {

class RestartPacer {
 public:
  RestartPacer(std::size_t per_minute, std::uint64_t seed);

  // A restart may be queued at `now`.
  bool Ready(const base::Time& now) const { return now >= next_; }
  // Counts a restart queued at `now`; the next one may follow a gap later, counted from `now`
  // (a pacer that was idle for a while does not owe a burst).
  void Took(const base::Time& now);
  base::Time Next() const { return next_; }

 private:
  std::chrono::nanoseconds gap_;
  std::mt19937_64 rng_;
  base::Time next_;
};

}  // namespace usecase::watch
