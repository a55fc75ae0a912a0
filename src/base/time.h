// UTC instants with nanosecond precision and their RFC 3339 text form. The zero Time is the
// start of year 1 (UTC), which is how a time that was never set is written.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromUnixNano(std::int64_t nanos);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  // Nanoseconds since the Unix epoch; meaningful for years 1678 to 2262.
  std::int64_t UnixNano() const { return seconds_ * 1'000'000'000 + nanos_; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped, and "Z".
  std::string Format() const;
  // RFC 3339 with fixed milliseconds, for log lines.
  std::string FormatMillis() const;
  // Accepts what Format writes, any number of fractional digits and "+hh:mm"/"-hh:mm" offsets.
  static Result<Time> Parse(std::string_view text);

  auto operator<=>(const Time&) const = default;

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
};

// Where use cases take "now" from, so that tests can fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// A clock that always answers the time it was last set to.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : now_(t) {}
  Time Now() const override { return now_; }
  void Set(Time t) { now_ = t; }

 private:
  Time now_;
};

}  // namespace base
