#include "usecase/token/failure_limiter.h"

#include <algorithm>

namespace usecase::token {

bool FailureLimiter::over(const Record& r, base::Time now) const {
  const bool held = r.held_until && now < *r.held_until;
  return !held && now.Sub(r.last_failure) >= settings_.window;
}

std::optional<std::chrono::nanoseconds> FailureLimiter::HeldOff(const std::string& address,
                                                                base::Time now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(address);
  if (it == records_.end() || !it->second.held_until) return std::nullopt;
  if (now < *it->second.held_until) return it->second.held_until->Sub(now);
  records_.erase(it);  // the hold-off is over: the address starts afresh
  return std::nullopt;
}

bool FailureLimiter::Fail(const std::string& address, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (records_.size() >= settings_.max_addresses) forgetSome(now);
    it = records_.emplace(address, Record{}).first;
  }
  Record& r = it->second;
  if (r.held_until && now < *r.held_until) return false;
  r.held_until.reset();
  r.last_failure = now;
  r.failures.push_back(now);
  while (r.failures.size() > settings_.max_failures) r.failures.pop_front();
  if (r.failures.size() < settings_.max_failures ||
      now.Sub(r.failures.front()) >= settings_.window) {
    return false;
  }
  r.failures.clear();
  r.held_until = now.Add(settings_.hold_off);
  return true;
}

void FailureLimiter::forgetSome(base::Time now) {
  std::erase_if(records_, [&](const auto& entry) { return over(entry.second, now); });
  if (records_.size() < settings_.max_addresses) return;
  auto oldest = std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  records_.erase(oldest);
}

std::size_t FailureLimiter::Remembered() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace usecase::token
