// Doubles of the host tools that no test machine has: systemctl, journalctl, iw, hostapd,
// dnsmasq and sstpc. One small shell script is installed under each name in a bin directory of
// the test's own; put it first on PATH (InstallInProcess, or Env for a child process). Each call
// is recorded, then answered from fixture files the test writes with Answer/Sleep/Touch/Wait.
// For many units at once the doubles can also serve systemctl's and ip's answers from a
// description of the host (ServeUnits, ServeRoutes), in the per-unit forms and in the batched
// ones alike, and stand in for a real tool's start time with a delay on every call.
// hostapd and dnsmasq act as daemons: they leave a sleeping process behind and write its pid to
// the pid file their arguments name, as the real ones do; the destructor kills what is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class HostDoubles {
 public:
  // Creates `dir` with bin/, answers/ and the call log.
  explicit HostDoubles(std::string dir);
  ~HostDoubles();
  HostDoubles(const HostDoubles&) = delete;
  HostDoubles& operator=(const HostDoubles&) = delete;

  const std::string& dir() const { return dir_; }
  std::string binDir() const { return dir_ + "/bin"; }
  // "PATH=<bin>:<the test's PATH>" and "TOOL_DOUBLES_DIR=<dir>", for a child's environment.
  std::vector<std::string> Env() const;
  // Puts the same two variables into this process's environment until destruction.
  void InstallInProcess();

  // Answers for one call ("systemctl is-active sstpA.service": the tool and its arguments
  // joined by blanks) or, given the tool name alone, for every call without an answer of its own.
  void Answer(std::string_view call, std::string_view output, int status = 0);
  // A unit as systemd reports it.
  struct Unit {
    std::string name;             // "sstpA.service"
    std::string active_state;     // "active", "failed", "activating", "inactive"…
    std::string unit_file_state;  // "enabled", "disabled", "static"…; not empty
  };
  // From now on systemctl answers the calls without an answer of their own, `is-active
  // <unit>…`, `is-enabled <unit>…` and `show [--property=…] <unit>…`, as systemd 252 does for
  // these units, and for any other name as for a unit it does not know. Adds to earlier ones.
  void ServeUnits(const std::vector<Unit>& units);
  // Puts an ip double on the bin directory (it shadows the real ip from then on) that answers
  // `ip route show` with `table`, the main table as iproute2 prints it, and `ip route show
  // <prefix>` with the routes of the table whose destination is that prefix as written.
  void ServeRoutes(std::string_view table);
  // Every call waits this long before it answers, standing in for a real tool's start; zero
  // ends the delay.
  void SetCallDelay(std::chrono::microseconds delay);

  // The call sleeps that long as the very process the runner started (it execs sleep), after
  // recording its pid in Sleepers().
  void Sleep(std::string_view call, int seconds);
  // The call creates `path` when it starts / waits (up to 20 s) until `path` exists.
  void Touch(std::string_view call, const std::string& path);
  void Wait(std::string_view call, const std::string& path);

  // Every call so far, in order: the tool name, then its arguments.
  std::vector<std::vector<std::string>> Calls() const;
  // The same, each joined by blanks.
  std::vector<std::string> CallLines() const;
  // Only the calls of one tool, joined by blanks.
  std::vector<std::string> CallLines(std::string_view tool) const;
  void ClearCalls();
  // The pids of the calls that slept.
  std::vector<pid_t> Sleepers() const;

 private:
  std::string answerPath(std::string_view call, std::string_view kind) const;

  std::string dir_;
  bool installed_ = false;
  std::string old_path_;
};

// True when the process with this pid is gone (or a zombie nobody has reaped yet).
bool ProcessGone(pid_t pid);

}  // namespace testsupport
