#include "telemetry/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace telemetry {
namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Result<std::uint64_t> number(std::string_view text, const std::string& path) {
  std::uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return base::Fail("parse " + path + ": not a number: " + std::string(text));
  }
  return n;
}

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may hold
// blanks and parentheses itself: field 3 (state) comes first.
base::Result<std::vector<std::string>> statFields(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, readFile(path));
  size_t close = text.rfind(')');
  if (close == std::string::npos) return base::Fail("parse " + path + ": no command name");
  return base::Fields(std::string_view(text).substr(close + 1));
}

// The boot time in seconds since the epoch, from the "btime" line of /proc/stat.
base::Result<std::uint64_t> bootTime(const std::string& proc) {
  const std::string path = proc + "/stat";
  ASSIGN_OR_RETURN(std::string text, readFile(path));
  for (const std::string& line : base::Split(text, "\n")) {
    if (line.starts_with("btime ")) return number(base::TrimSpace(line.substr(6)), path);
  }
  return base::Fail("parse " + path + ": no btime line");
}

base::Result<std::uint64_t> openFds(const std::string& proc) {
  const std::string path = proc + "/self/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail("read " + path + ": " + std::strerror(errno));
  const int own = ::dirfd(dir);
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = -1;
    auto r = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
    if (r.ec == std::errc() && fd != own) ++n;  // the listing's own descriptor is not the process's
  }
  ::closedir(dir);
  return n;
}

}  // namespace

base::Result<ProcessStats> ReadProcessStats(const std::string& proc) {
  ProcessStats s;
  const std::string stat_path = proc + "/self/stat";
  ASSIGN_OR_RETURN(std::vector<std::string> f, statFields(stat_path));
  // Fields counted from 1 as in proc(5); f[0] is field 3.
  auto field = [&](size_t n) -> base::Result<std::uint64_t> {
    if (n - 3 >= f.size()) return base::Fail("parse " + stat_path + ": too few fields");
    return number(f[n - 3], stat_path);
  };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ASSIGN_OR_RETURN(std::uint64_t utime, field(14));
  ASSIGN_OR_RETURN(std::uint64_t stime, field(15));
  ASSIGN_OR_RETURN(std::uint64_t start_ticks, field(22));
  ASSIGN_OR_RETURN(std::uint64_t rss_pages, field(24));
  ASSIGN_OR_RETURN(std::uint64_t boot, bootTime(proc));
  s.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  s.start_time_seconds = static_cast<double>(boot) + static_cast<double>(start_ticks) / ticks;
  s.resident_bytes = rss_pages * page;
  ASSIGN_OR_RETURN(s.open_fds, openFds(proc));
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.max_fds = limit.rlim_cur;
  return s;
}

}  // namespace telemetry
