/*
 * Turns signals into cancellation of a context: a watcher thread polls a signalfd for them and a
 * pipe for the request to stop. The destructor writes to the pipe, joins the thread and only then
 * closes the descriptors it was polling.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace base {

struct SignalContext::Watcher {
  std::thread thread;
  int sfd = -1;
};

SignalContext::SignalContext(std::initializer_list<int> signals)
    : ctx_(Context::WithCancel(Context::Background())), watcher_(new Watcher) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Must come before the thread starts, which inherits the mask; an unblocked signal would take
  // its normal action instead of waiting for the signalfd.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_->sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  watcher_->thread = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{watcher_->sfd, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(watcher_->sfd, &info, sizeof info) == sizeof info) ctx_->Cancel();
      }
    }
  });
}

SignalContext::~SignalContext() {
  if (pipe_[1] >= 0) {
    char c = 0;
    (void)!::write(pipe_[1], &c, 1);
  }
  if (watcher_->thread.joinable()) watcher_->thread.join();
  if (watcher_->sfd >= 0) ::close(watcher_->sfd);
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
  delete watcher_;
}

}  // namespace base
