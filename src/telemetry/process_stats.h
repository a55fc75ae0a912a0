// This process's resource figures as the kernel reports them (/proc/self, /proc/stat and the
// open-file limit), for the process_* series of the metrics page. Reading them opens a few files
// and lists /proc/self/fd; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace telemetry {

struct ProcessStats {
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;      // the soft open-file limit
  double start_time_seconds = 0;  // since the Unix epoch
  double cpu_seconds = 0;         // user and system time
};

// `proc` is the /proc directory (tests give another). Errors: "read <file>: …" or
// "parse <file>: …" when a file is missing or not in the kernel's format.
base::Result<ProcessStats> ReadProcessStats(const std::string& proc = "/proc");

}  // namespace telemetry
