#include "support/host_doubles.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// The one script behind every tool name. It records "<tool>\t<arg>\t<arg>…" in calls.log, waits
// the call delay if there is one, then answers from answers/<call>.<kind>, or from the units and
// routes it serves, or from answers/<tool>.<kind>, where <call> is the tool and its arguments
// joined by blanks with "/" written as "%".
//
// Served units: each line of units.tab is "<name> <ActiveState> <UnitFileState>", a later line
// for a name replacing an earlier one; a name without a line is a unit systemd does not know.
// One awk run answers a whole call, so that what a call costs is the call delay and not a shell
// loop over files. Answered as systemd 252 prints: is-active the ActiveState (status 0 for active
// or reloading, else 3); is-enabled the UnitFileState (status 0 for the enabled kinds, else 1)
// and, for an unknown unit, the complaint on standard error with status 1; show one block of
// Key=value lines per unit in the order asked, a blank line between blocks, an unknown unit
// "inactive" with an empty UnitFileState. Served routes: the file routes holds the
// main table as iproute2 prints it; `ip route show <prefix>` prints the routes whose destination
// is that prefix as written ("default" is 0.0.0.0/0, an address alone a /32).
constexpr std::string_view kToolDouble = R"SH(#!/bin/sh
set -u
dir=${TOOL_DOUBLES_DIR:?TOOL_DOUBLES_DIR is not set}
tool=${0##*/}
line=$tool
key=$tool
for a in "$@"; do
  line="$line	$a"
  key="$key $a"
done
printf '%s\n' "$line" >>"$dir/calls.log"
if [ -e "$dir/delay" ]; then
  read -r delay <"$dir/delay"
  sleep "$delay"
fi
serve_systemctl() {
  verb=${1:-}
  case $verb in is-active|is-enabled|show) shift ;; *) return 0 ;; esac
  exec awk -v verb="$verb" -v table="$dir/units.tab" '
    BEGIN {
      while ((getline row < table) > 0) {
        split(row, f, " ")
        act[f[1]] = f[2]
        file[f[1]] = f[3]
      }
      props = ",Id,ActiveState,UnitFileState,"
      for (i = 1; i < ARGC; i++)
        if (ARGV[i] ~ /^--property=/) props = "," substr(ARGV[i], 12) ","
      rc = verb == "is-active" ? 3 : verb == "is-enabled" ? 1 : 0
      first = 1
      for (i = 1; i < ARGC; i++) {
        u = ARGV[i]
        if (u ~ /^-/) continue
        a = (u in act) ? act[u] : "inactive"
        uf = (u in file) ? file[u] : ""
        if (verb == "is-active") {
          print a
          if (a == "active" || a == "reloading") rc = 0
        } else if (verb == "is-enabled") {
          if (uf == "") {
            print "Failed to get unit file state for " u ": No such file or directory" > "/dev/stderr"
            exit 1
          }
          print uf
          if (uf ~ /^(enabled|enabled-runtime|static|alias|indirect|generated|transient)$/) rc = 0
        } else {
          if (!first) print ""
          first = 0
          if (index(props, ",Id,")) print "Id=" u
          if (index(props, ",ActiveState,")) print "ActiveState=" a
          if (index(props, ",UnitFileState,")) print "UnitFileState=" uf
        }
      }
      exit rc
    }' "$@"
}
serve_ip() {
  [ "${1:-}" = route ] && [ "${2:-}" = show ] || return 0
  if [ $# -eq 2 ]; then
    cat "$dir/routes"
    exit 0
  fi
  [ $# -eq 3 ] || return 0
  case $3 in
    default|[0-9]*.[0-9]*.[0-9]*.[0-9]*) ;;
    *) echo "Error: any valid prefix is expected rather than \"$3\"." >&2; exit 1 ;;
  esac
  awk -v want="$3" '
    function norm(d) { if (d == "default") return "0.0.0.0/0"; if (index(d, "/") == 0) return d "/32"; return d }
    /^[^ \t]/ {
      i = 1
      if ($1 ~ /^(local|broadcast|anycast|multicast|blackhole|unreachable|prohibit|throw|nat|xresolve)$/) i = 2
      keep = norm($i) == norm(want)
    }
    keep' "$dir/routes"
  exit 0
}
case $key in */*) key=$(printf '%s' "$key" | tr '/' '%') ;; esac
ans="$dir/answers/$key"
found=
for kind in out rc sleep touch wait; do
  [ -e "$ans.$kind" ] && found=1
done
if [ -z "$found" ]; then
  case $tool in
    systemctl) if [ -e "$dir/units.tab" ]; then serve_systemctl "$@"; fi ;;
    ip) if [ -e "$dir/routes" ]; then serve_ip "$@"; fi ;;
  esac
  ans="$dir/answers/$tool"
fi
if [ -e "$ans.touch" ]; then : >"$(cat "$ans.touch")"; fi
if [ -e "$ans.wait" ]; then
  w=$(cat "$ans.wait")
  n=0
  while [ ! -e "$w" ]; do
    n=$((n + 1))
    if [ "$n" -gt 400 ]; then echo "$tool double: gave up waiting for $w"; exit 99; fi
    sleep 0.05
  done
fi
daemon() {
  sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >"$1"
  echo $! >>"$dir/daemons.pid"
}
case $tool in
  hostapd)
    prev=
    for a in "$@"; do
      [ "$prev" = "-P" ] && daemon "$a"
      prev=$a
    done ;;
  dnsmasq)
    for a in "$@"; do
      case $a in --pid-file=*) daemon "${a#--pid-file=}" ;; esac
    done ;;
esac
if [ -e "$ans.out" ]; then cat "$ans.out"; fi
if [ -e "$ans.sleep" ]; then
  echo $$ >>"$dir/sleepers.pid"
  exec sleep "$(cat "$ans.sleep")"
fi
rc=0
if [ -e "$ans.rc" ]; then rc=$(cat "$ans.rc"); fi
exit "$rc"
)SH";

// The names linked at construction. ip is left out because ServeRoutes links it on demand; until
// then a lookup of ip goes on to the rest of PATH.
constexpr const char* kTools[] = {"systemctl", "journalctl", "iw", "hostapd", "dnsmasq", "sstpc"};

// A file that cannot be opened reads as empty, so the pid files may be read before a call has
// created them.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates, so a second Answer for a call replaces the first. The temporary stream is closed at
// the end of the statement, before a tool started afterwards can read the file.
void writeAll(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::vector<pid_t> readPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(readAll(path));
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// A blank inside an argument looks like a separator in the result; a test that must tell them
// apart should use Calls().
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

HostDoubles::HostDoubles(std::string dir) : dir_(std::move(dir)) {
  fs::create_directories(binDir());
  fs::create_directories(dir_ + "/answers");
  writeAll(dir_ + "/tool_double", kToolDouble);
  ::chmod((dir_ + "/tool_double").c_str(), 0755);
  // The script takes its tool name from the last part of $0, so the link's name decides which tool
  // it plays. create_symlink throws when the name exists, so `dir` must not hold the links of an
  // earlier instance.
  for (const char* tool : kTools) {
    fs::create_symlink(dir_ + "/tool_double", binDir() + "/" + tool);
  }
  writeAll(dir_ + "/calls.log", "");
}

HostDoubles::~HostDoubles() {
  // Each fake daemon is a background sleep of 600 seconds that outlives the script which started
  // it, so it has to be ended by its recorded pid. The directory itself stays.
  for (pid_t pid : readPids(dir_ + "/daemons.pid")) ::kill(pid, SIGKILL);
  for (pid_t pid : Sleepers()) ::kill(pid, SIGKILL);
  // Without InstallInProcess old_path_ is empty, and restoring it would blank this process's PATH.
  if (installed_) {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TOOL_DOUBLES_DIR");
  }
}

std::vector<std::string> HostDoubles::Env() const {
  const char* path = std::getenv("PATH");
  // The bin directory comes first so that the doubles win over real tools of the same name.
  return {"PATH=" + binDir() + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
          "TOOL_DOUBLES_DIR=" + dir_};
}

void HostDoubles::InstallInProcess() {
  const char* path = std::getenv("PATH");
  // Copied before setenv, because the pointer from getenv may no longer be valid once PATH is
  // replaced. Call this once per object: a second call would save a PATH that already contains the
  // bin directory.
  old_path_ = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  ::setenv("PATH", (binDir() + ":" + old_path_).c_str(), 1);
  ::setenv("TOOL_DOUBLES_DIR", dir_.c_str(), 1);
  installed_ = true;
}

std::string HostDoubles::answerPath(std::string_view call, std::string_view kind) const {
  std::string key(call);
  for (char& c : key) {
    if (c == '/') c = '%';
  }
  return dir_ + "/answers/" + key + "." + std::string(kind);
}

// The script prints the "out" file and exits with the number in "rc". Either file makes the call
// count as having its own answer, so served units or routes are not consulted for it.
void HostDoubles::Answer(std::string_view call, std::string_view output, int status) {
  writeAll(answerPath(call, "out"), output);
  writeAll(answerPath(call, "rc"), std::to_string(status));
}

void HostDoubles::ServeUnits(const std::vector<Unit>& units) {
  std::string rows;
  for (const Unit& u : units)
    rows += u.name + " " + u.active_state + " " + u.unit_file_state + "\n";
  std::ofstream(dir_ + "/units.tab", std::ios::app) << rows;
}

void HostDoubles::ServeRoutes(std::string_view table) {
  // Replaces the whole table, unlike ServeUnits, which adds to what is there.
  writeAll(dir_ + "/routes", table);
  std::error_code ec;
  fs::create_symlink(dir_ + "/tool_double", binDir() + "/ip", ec);  // once is enough
}

void HostDoubles::SetCallDelay(std::chrono::microseconds delay) {
  if (delay.count() <= 0) {
    fs::remove(dir_ + "/delay");
    return;
  }
  char text[32];
  // The script passes this text to sleep, which counts in seconds: 2500 microseconds become
  // "0.002500".
  std::snprintf(text, sizeof text, "%.6f\n", static_cast<double>(delay.count()) / 1e6);
  writeAll(dir_ + "/delay", text);
}

// Output set by Answer for the same call is still printed first, but its status is not reached,
// because exec replaces the shell with sleep.
void HostDoubles::Sleep(std::string_view call, int seconds) {
  writeAll(answerPath(call, "sleep"), std::to_string(seconds));
}

// The file is created after the call delay and before any Wait. With both on one call, a test can
// see that the call has begun, act, and then create the awaited file to let it go on.
void HostDoubles::Touch(std::string_view call, const std::string& path) {
  writeAll(answerPath(call, "touch"), path);
}

// The script polls every 0.05 seconds and gives up after 400 rounds with a message and status 99.
void HostDoubles::Wait(std::string_view call, const std::string& path) {
  writeAll(answerPath(call, "wait"), path);
}

// Splits each log line at its tabs, so empty arguments survive as empty words. Arguments must not
// contain tabs or newlines, which separate words and calls in the log.
std::vector<std::vector<std::string>> HostDoubles::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(readAll(dir_ + "/calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // For the last word `tab` is npos; the length is then larger than what remains, and substr
      // stops at the end of the line.
      words.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    calls.push_back(std::move(words));
  }
  return calls;
}

std::vector<std::string> HostDoubles::CallLines() const {
  std::vector<std::string> lines;
  for (const auto& call : Calls()) lines.push_back(joinWords(call));
  return lines;
}

std::vector<std::string> HostDoubles::CallLines(std::string_view tool) const {
  std::vector<std::string> lines;
  for (const auto& call : Calls()) {
    if (!call.empty() && call[0] == tool) lines.push_back(joinWords(call));
  }
  return lines;
}

// Clears the call log alone; the recorded pids stay, since the destructor still needs them.
void HostDoubles::ClearCalls() { writeAll(dir_ + "/calls.log", ""); }

// A pid stays listed after its process has ended; ProcessGone tells whether it still runs.
std::vector<pid_t> HostDoubles::Sleepers() const { return readPids(dir_ + "/sleepers.pid"); }

bool ProcessGone(pid_t pid) {
  // Signal 0 tests for existence without sending anything. Any error but ESRCH, such as EPERM,
  // means that the process exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain blanks or ")", so the state
  // letter is looked up after the last one: in "12 (a) b) Z 1" it is the Z two places further on.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace testsupport
