// Failed token attempts per client address: once an address has failed `max_failures` times
// within `window`, it is held off for `hold_off`, whatever it sends, and starts afresh after.
// At most `max_addresses` addresses are remembered; past that, the ones whose failures and
// hold-off are over are forgotten first, then the one that failed longest ago, so a flood of
// addresses costs bounded memory. Times come from the caller. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"

namespace usecase::token {

class FailureLimiter {
 public:
  struct Settings {
    std::size_t max_failures = 20;
    std::chrono::nanoseconds window = std::chrono::minutes(1);
    std::chrono::nanoseconds hold_off = std::chrono::minutes(1);
    std::size_t max_addresses = 10000;
  };

  FailureLimiter() : FailureLimiter(Settings{}) {}
  explicit FailureLimiter(Settings settings) : settings_(settings) {}

  // How long `address` is still held off at `now`; nullopt when it may try.
  std::optional<std::chrono::nanoseconds> HeldOff(const std::string& address, base::Time now);
  // Counts a failure of `address` at `now`; true when it starts the address's hold-off.
  bool Fail(const std::string& address, base::Time now);

  std::size_t Remembered() const;

 private:
  struct Record {
    std::deque<base::Time> failures;  // the newest max_failures, oldest first
    std::optional<base::Time> held_until;
    base::Time last_failure;
  };
  // Makes room for one more address.
  void forgetSome(base::Time now);
  bool over(const Record& r, base::Time now) const;

  const Settings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace usecase::token
