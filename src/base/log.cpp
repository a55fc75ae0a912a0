/*
 * Turns each log call into one line of text for a sink. Log drops records below INFO, FormatLine
 * builds the line from the clock's time, the level, the message and the attributes, and the sink
 * gets it under a mutex. Message, keys and values share one quoting test, so a space or equals
 * sign inside them cannot be taken for a separator.
 */
#include "base/log.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/strings.h"

namespace base {
namespace {

// Empty text is quoted so that a key is still followed by something visible. Invalid UTF-8 and
// control characters are quoted because Quote can write them as escapes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t pos = 0;
  while (pos < s.size()) {
    bool valid;
    char32_t cp = DecodeUtf8(s, pos, &valid);
    if (!valid || IsUnicodeSpace(cp) || cp == U'"' || cp == U'=' || cp < 0x20 || cp == 0x7F ||
        (cp >= 0x80 && cp < 0xA0)) {
      return true;
    }
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string_view levelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// Formats `v` (a whole count of `unit`-sized steps) with `digits` fractional places, trimmed.
std::string fracText(std::uint64_t v, int digits) {
  // With v = 1500 and digits = 3, scale is 1000, the whole part 1 and the remainder 500, giving
  // "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 1050000 with 6 digits leaves 50000, padded
    // to "050000" and trimmed to "05", so "1.05".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

LogAttr::LogAttr(std::string k, double d) : key(std::move(k)) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  value.assign(buf, r.ptr);
}

LogAttr::LogAttr(std::string k, std::chrono::nanoseconds d)
    : key(std::move(k)), value(FormatDuration(d)) {}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned gives the right magnitude even for the lowest count, where -n would
  // overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = fracText(u, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = fracText(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000;
    std::uint64_t sub = u % 1'000'000'000;
    std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once there are hours the minutes show even when zero: 3600 s gives "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += fracText(s * 1'000'000'000 + sub, 9) + "s";
  }
  return neg ? "-" + out : out;
}

Logger::Logger()
    : Logger([](std::string_view line) {
        // One write per line keeps lines whole even when other processes share the output.
        size_t off = 0;
        // A short write goes on from where it stopped; a result of zero or less gives up the rest
        // of the line.
        while (off < line.size()) {
          ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }) {}

// Copies of a Logger share the mutex through the pointer, so they also take turns at the sink.
Logger::Logger(Sink sink, std::shared_ptr<const Clock> clock)
    : sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      mu_(std::make_shared<std::mutex>()) {}

std::string Logger::FormatLine(Time when, LogLevel level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) {
  std::string line =
      "time=" + when.FormatMillis() + " level=" + std::string(levelName(level)) + " msg=";
  appendText(line, msg);
  for (const LogAttr& a : attrs) {
    line += ' ';
    appendText(line, a.key);
    line += '=';
    appendText(line, a.value);
  }
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (level < LogLevel::kInfo) return;
  std::string line = FormatLine(clock_->Now(), level, msg, attrs);
  line += '\n';
  // The line is finished before locking, so only the sink call is serialised. A sink must not log
  // through the same logger, as this mutex is not recursive.
  std::lock_guard lock(*mu_);
  sink_(line);
}

}  // namespace base
