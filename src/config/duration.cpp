/*
 * Turns a duration text into signed nanoseconds by reading number and unit pairs from left to
 * right and adding them up. The sum is kept as an unsigned magnitude and the sign is applied last.
 * Failures return an error that quotes the whole input.
 */
#include "config/duration.h"

#include <cstdint>
#include <limits>
#include <string>

namespace config {
namespace {

// The limit applies to the magnitude, so negating a total never overflows; the most negative
// 64-bit value is refused.
constexpr std::uint64_t kMaxNanos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] { return base::Fail("time: invalid duration " + quoted); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too. Other numbers need a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    std::uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Flags the digit that would push the number past kMaxNanos. The flag stays set, so a
      // wrapped `whole` is never used.
      if (whole > (kMaxNanos - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    // Fraction.
    std::uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        had_frac = true;
        // Keeps 15 fractional digits and skips the rest, so `frac` and `scale` can't overflow.
        if (scale < 1'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!had_whole && !had_frac) return invalid();
    if (overflow) return invalid();
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // The unit runs to the next digit or dot, so "ms" is never read as "m", and "1m 30s" fails on
    // the unit "m ".
    std::string_view unit_text = s.substr(i, u - i);
    if (unit_text.empty()) return base::Fail("time: missing unit in duration " + quoted);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_text) unit = &candidate;
    }
    if (unit == nullptr) {
      return base::Fail("time: unknown unit \"" + std::string(unit_text) + "\" in duration " + quoted);
    }
    // Checked before multiplying: 2562047h passes, 2562048h is refused.
    if (whole > kMaxNanos / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos;
    // The fraction is scaled in long double: exact enough for the nine digits that matter.
    value += static_cast<std::uint64_t>(static_cast<long double>(frac) * unit->nanos / scale);
    if (value > kMaxNanos || total > kMaxNanos - value) return invalid();
    // "1.5h" adds 3,600 s and 5 * 3,600 / 10 = 1,800 s, 5,400 s in all.
    total += value;
    s.remove_prefix(u);
  }
  auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace config
