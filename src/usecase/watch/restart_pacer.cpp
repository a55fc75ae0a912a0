#include "usecase/watch/restart_pacer.h"

#include <algorithm>

namespace usecase::watch {

RestartPacer::RestartPacer(std::size_t per_minute, std::uint64_t seed)
    : gap_(std::chrono::nanoseconds(std::chrono::minutes(1)) /
           static_cast<std::int64_t>(std::max<std::size_t>(per_minute, 1))),
      rng_(seed) {}

void RestartPacer::Took(const base::Time& now) {
  std::uniform_int_distribution<std::int64_t> jitter(0, gap_.count() / 4);
  next_ = std::max(next_, now).Add(gap_ + std::chrono::nanoseconds(jitter(rng_)));
}

}  // namespace usecase::watch
