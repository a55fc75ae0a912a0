#include "agent/system/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace agent {

namespace {

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] += 'a' - 'A';
  return s;
}

using base::Fd;
using base::SysError;

// Written by the context's cancel callback, which may run on another thread even after the call
// has returned; hence shared.
struct CancelSignal {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Kills and reaps the child unless it was reaped already, whatever way the call ends.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has ended and returns its wait status.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  // True when the child has ended (without reaping it).
  bool Ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;
    }
    return info.si_pid == pid_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::optional<base::Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return base::Error("signal: " + lowerFirst(name != nullptr ? name : "unknown"));
  }
  return base::Error("unexpected wait status " + std::to_string(status));
}

// Writes to the stdin pipe without letting a closed pipe raise SIGPIPE, which would end the
// whole agent: the signal is blocked for this thread and, when it was raised, taken back.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  (void)pid;
  return -1;
#endif
}

// Reads what the pipe holds now; false at end of file.
bool readAvailable(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // any other error ends the stream
  }
}

CommandOutput execute(const base::ContextPtr& ctx_in, const std::string_view* input,
                      const std::string& name, const std::vector<std::string>& args) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::Background();
  auto start_error = [&](const base::Error& cause) {
    return CommandOutput{"", base::Wrap("start " + name, cause)};
  };
  if (ctx->Done()) return start_error(ctx->Err().error());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return start_error(SysError(errno));
  Fd out_r(pipe_fds[0]), out_w(pipe_fds[1]);
  Fd in_r, in_w;
  if (input != nullptr) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return start_error(SysError(errno));
    in_r.Reset(pipe_fds[0]);
    in_w.Reset(pipe_fds[1]);
  } else {
    in_r.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.Valid()) return start_error(SysError(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out_w.Get(), 2);
  // Descriptors that some other part of the process opened without O_CLOEXEC stay out too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The agent may block or ignore signals for its own handling; the program starts clean.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_error(SysError(rc));
  Child child(pid);
  // Only the child keeps these; our copies would hide its end of file.
  in_r.Reset();
  out_w.Reset();

  ::fcntl(out_r.Get(), F_SETFL, O_NONBLOCK);
  if (in_w.Valid()) ::fcntl(in_w.Get(), F_SETFL, O_NONBLOCK);
  auto signal = std::make_shared<CancelSignal>();
  if (!signal->fd.Valid()) return {"", SysError(errno)};  // the child is killed and reaped
  auto cb = ctx->OnCancel([signal] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(signal->fd.Get(), &one, sizeof(one));
  });
  struct Unregister {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx->RemoveCallback(id); }
  } unregister{ctx, cb};
  Fd pidfd(openPidFd(pid));

  std::string output;
  size_t in_off = 0;
  bool out_open = true;
  for (;;) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {signal->fd.Get(), POLLIN, 0};
    int out_i = -1, in_i = -1, pid_i = -1;
    if (out_open) {
      out_i = n;
      fds[n++] = {out_r.Get(), POLLIN, 0};
    }
    if (in_w.Valid()) {
      in_i = n;
      fds[n++] = {in_w.Get(), POLLOUT, 0};
    }
    if (pidfd.Valid()) {
      pid_i = n;
      fds[n++] = {pidfd.Get(), POLLIN, 0};
    }
    // Without a pidfd, look for the child's end now and then: a grandchild that keeps the pipe
    // open must not keep us waiting for an end of file.
    int timeout_ms = pidfd.Valid() ? -1 : 50;
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      return {base::TrimSpaceCopy(output), SysError(errno)};
    }
    if (ctx->Done()) {
      ::kill(child.pid(), SIGKILL);
      child.Reap();
      return {base::TrimSpaceCopy(output), base::Wrap("signal: killed", ctx->Err().error())};
    }
    if (ready <= 0 && pidfd.Valid()) continue;
    if (out_i >= 0 && fds[out_i].revents != 0) out_open = readAvailable(out_r.Get(), output);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in_w.Reset();  // the program closed its standard input; the rest is not wanted
      } else {
        while (in_off < input->size()) {
          ssize_t w = writeNoSigpipe(in_w.Get(), input->data() + in_off, input->size() - in_off);
          if (w > 0) {
            in_off += static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          in_off = input->size();  // EPIPE and the like: the program stopped reading
        }
        if (in_off >= input->size()) in_w.Reset();  // end of input
      }
    }
    bool ended = pid_i >= 0 ? fds[pid_i].revents != 0 : child.Ended();
    if (ended) {
      // Whatever the program wrote before it ended is in the pipe now.
      if (out_open) readAvailable(out_r.Get(), output);
      break;
    }
  }
  int status = child.Reap();
  return {base::TrimSpaceCopy(output), statusError(status)};
}

}  // namespace

CommandOutput ExecRunner::Run(const base::ContextPtr& ctx, const std::string& name,
                              const std::vector<std::string>& args) {
  return execute(ctx, nullptr, name, args);
}

CommandOutput ExecRunner::RunInput(const base::ContextPtr& ctx, std::string_view input,
                                   const std::string& name, const std::vector<std::string>& args) {
  return execute(ctx, &input, name, args);
}

}  // namespace agent
