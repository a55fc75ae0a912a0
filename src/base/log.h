// The key=value text logger both programs write to standard output: one line per record,
// "time=… level=INFO msg=… key=value …", INFO and above, safe to use from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// One key=value pair of a record; the value is kept as text.
struct LogAttr {
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  LogAttr(std::string k, bool b) : key(std::move(k)), value(b ? "true" : "false") {}
  LogAttr(std::string k, std::int64_t n) : key(std::move(k)), value(std::to_string(n)) {}
  LogAttr(std::string k, int n) : key(std::move(k)), value(std::to_string(n)) {}
  LogAttr(std::string k, std::uint64_t n) : key(std::move(k)), value(std::to_string(n)) {}
  LogAttr(std::string k, double d);
  LogAttr(std::string k, std::chrono::nanoseconds d);

  std::string key;
  std::string value;
};

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger();
  // Writes each finished line (with its newline) to `sink`; `clock` may be null for the system one.
  Logger(Sink sink, std::shared_ptr<const Clock> clock = nullptr);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

  // The text of one record, without the newline (exposed for tests).
  static std::string FormatLine(Time when, LogLevel level, std::string_view msg,
                                std::initializer_list<LogAttr> attrs);

 private:
  Sink sink_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<std::mutex> mu_;
};

// Go-style duration text ("1.5s", "2m0s", "250ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
