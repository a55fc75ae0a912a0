// A program started by a test: its own environment, its output in a file, stopped and reaped
// when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts `program` with the test's environment minus variables that begin with one of
  // `drop_prefixes`, plus `env` ("KEY=value" items); standard output and error go to `log_path`.
  ChildProcess(const std::string& program, const std::vector<std::string>& env,
               const std::vector<std::string>& drop_prefixes, std::string log_path)
      : ChildProcess(program, {}, env, drop_prefixes, std::move(log_path)) {}
  // The same with command-line arguments; `program` is looked up on PATH when it has no "/".
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::vector<std::string>& drop_prefixes,
               std::string log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const;
  // The exit status (128 + signal number for a killed process), or -1 when it did not end
  // within `limit`.
  int Wait(std::chrono::milliseconds limit);
  // Everything the program wrote so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// The resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long ResidentKiB(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Waits up to `limit` until a program listens on the Unix socket at `path`: the file appears
// when the socket is bound, a moment before it takes connections.
bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds limit);

}  // namespace testsupport
