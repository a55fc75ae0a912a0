/*
 * Converts between RFC 3339 text, system clock values and instants held as whole seconds since
 * 1970 plus nanoseconds. The factories and Add end in FromUnix, which brings the nanoseconds into
 * 0 to 999,999,999 even before 1970: half a second before the epoch is second -1 with 500,000,000.
 * Formatting splits the seconds into a UTC date and time of day; Parse checks the text field by
 * field and goes the other way, taking off the zone offset.
 */
#include "base/time.h"

#include <charconv>
#include <cstdio>

namespace base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 for a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, so yoe stays within 0
  // to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The 153 formula gives the days before a month counted from March: April is month 1, and (153 +
  // 2) / 5 is 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // that date era is 4 and doe 135080, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe first, so that dividing by 365 gives the right year of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back: 0 is March, 10 is January, and the next line moves January
  // and February into the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds towards zero, so an inexact negative quotient goes one lower: -1 / 86400
  // gives -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes `n` as exactly `width` digits (n < 10^width); past the last one written.
char* putDigits(char* p, unsigned n, int width) {
  // Fills from the right, so short numbers get leading zeros: 7 in width 2 is "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return p + width;
}

// "YYYY-MM-DDThh:mm:ss" into `buf` (room for 64 bytes); the number of bytes written. Digits go
// in by hand for years 0 to 9999, as a list of thousands of times is mostly this.
size_t writeDateTime(std::int64_t seconds, char* buf) {
  // Rounding down keeps rem within 0 to 86399: second -1 is day -1 with rem 86399, or
  // 1969-12-31T23:59:59.
  std::int64_t days = floorDiv(seconds, 86400);
  const auto rem = static_cast<unsigned>(seconds - days * 86400);
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Other years need a sign or more than four digits, which putDigits cannot write.
  if (y < 0 || y > 9999) {
    return static_cast<size_t>(std::snprintf(buf, 64, "%04lld-%02u-%02uT%02u:%02u:%02u",
                                              static_cast<long long>(y), m, d, rem / 3600,
                                              rem / 60 % 60, rem % 60));
  }
  char* p = putDigits(buf, static_cast<unsigned>(y), 4);
  *p++ = '-';
  p = putDigits(p, m, 2);
  *p++ = '-';
  p = putDigits(p, d, 2);
  *p++ = 'T';
  p = putDigits(p, rem / 3600, 2);
  *p++ = ':';
  p = putDigits(p, rem / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, rem % 60, 2);
  return static_cast<size_t>(p - buf);
}

std::string formatDateTime(std::int64_t seconds) {
  char buf[64];
  return std::string(buf, writeDateTime(seconds, buf));
}

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any byte is read; when the result is false, out must not be used.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  // Carries whole seconds out of nanos in either direction: -1 gives carry -1 and 999,999,999
  // left.
  std::int64_t carry = floorDiv(nanos, kNanosPerSecond);
  t.seconds_ = seconds + carry;
  t.nanos_ = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
  return t;
}

Time Time::FromUnixNano(std::int64_t nanos) {
  std::int64_t s = floorDiv(nanos, kNanosPerSecond);
  return FromUnix(s, static_cast<std::int32_t>(nanos - s * kNanosPerSecond));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  std::int64_t s = floorDiv(ns, kNanosPerSecond);
  // Both nanosecond parts are below one second, so their sum is below 2,000,000,000 and fits 32
  // bits; FromUnix carries the excess.
  return FromUnix(seconds_ + s, static_cast<std::int32_t>(nanos_ + (ns - s * kNanosPerSecond)));
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Holds for spans up to about 292 years, the reach of 64-bit nanoseconds.
  return std::chrono::nanoseconds((seconds_ - other.seconds_) * kNanosPerSecond +
                                  (nanos_ - other.nanos_));
}

std::string Time::Format() const {
  char buf[80];
  size_t n = writeDateTime(seconds_, buf);
  if (nanos_ != 0) {
    // The fraction without its trailing zeros.
    buf[n++] = '.';
    // All nine digits go in first, then the zeros come off: 5,000,000 ns is "005000000" and ends
    // as ".005". The trimming loop stops because nanos_ is not zero here.
    putDigits(buf + n, static_cast<unsigned>(nanos_), 9);
    size_t digits = 9;
    while (buf[n + digits - 1] == '0') --digits;
    n += digits;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

std::string Time::FormatMillis() const {
  char frac[16];
  // Cuts rather than rounds, so 999,999,999 ns shows as .999 and never spills into the next
  // second.
  std::snprintf(frac, sizeof frac, ".%03dZ", nanos_ / 1'000'000);
  return formatDateTime(seconds_) + frac;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Fail("parse time \"" + std::string(s) + "\": not an RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  // Twenty bytes is the shortest form, 19 for date and time plus "Z"; testing that first keeps the
  // fixed indexes in range.
  if (s.size() < 20 || !readDigits(s, 0, 4, year) || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !readDigits(s, 11, 2, hour) || s[13] != ':' || !readDigits(s, 14, 2, minute) ||
      s[16] != ':' || !readDigits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. For ".25" scale falls to 100,000,000 and then
      // 10,000,000, which adds up to 250,000,000.
      if (pos - start < 9) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The length test must stand before s[pos + 3], which would otherwise be read past the end.
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below, so 12:00:00+02:00 gives 7200 and becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  std::int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return FromUnix(secs, static_cast<std::int32_t>(nanos));
}

Time SystemClock::Now() const { return Time::FromSystem(std::chrono::system_clock::now()); }

}  // namespace base
