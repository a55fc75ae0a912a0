// One connection of a client call, on the calling thread: the call's limits (its deadline and
// its context's cancel descriptor, waited on beside the socket with poll(2)), dialling a Unix
// socket or a TCP address without blocking, and the connected stream, plain or with a TLS
// session over it. Internal to the client (client.h).
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "net/tls.h"

namespace net {

// An eventfd that a context's cancel callback writes to, waking the call's poll. Shared with the
// callback, which may still be running on another thread after the call has ended.
struct CancelSignal {
  base::Fd fd;
  CancelSignal();
};

// The per-call limits: the client's deadline and the context's cancel descriptor.
class Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  Waiter(const base::ContextPtr& ctx, std::optional<Clock::time_point> deadline, int cancel_fd)
      : ctx_(ctx), deadline_(deadline), cancel_fd_(cancel_fd) {}

  // Waits until `fd` is ready for `events` and gives the events that occurred; fails on timeout
  // (ErrClientTimeout) or cancellation (the context's error).
  base::Result<short> Wait(int fd, short events) const;
  // Sleeps a little, for retrying a full Unix socket backlog.
  base::Status Pause(std::chrono::milliseconds d) const;

 private:
  base::ContextPtr ctx_;
  std::optional<Clock::time_point> deadline_;
  int cancel_fd_;
};

// A connected, non-blocking socket. Errors read "dial unix <path>: <cause>" and
// "dial tcp <host>:<port>: <cause>".
base::Result<base::Fd> DialUnix(const std::string& path, const Waiter& w);
base::Result<base::Fd> DialTCP(const std::string& host, const std::string& port, const Waiter& w);

// A connected socket for one call: plain, or with a TLS session over it. The session is
// declared after the descriptor, so it goes first.
class Stream {
 public:
  explicit Stream(base::Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.Get(); }
  bool IsTls() const { return tls_ != nullptr; }
  // Gives the descriptor up for pooling (plain streams only).
  int Release() { return fd_.Release(); }

  // Runs the TLS handshake for `host` over the connected socket.
  base::Status StartTls(const TlsContext& ctx, const std::string& host, const Waiter& w);
  // What one send or receive did; `want` names the readiness to wait for when nothing moved.
  base::Result<IoStep> Send(std::string_view data);
  // n == 0 and want == 0: the server closed the connection.
  base::Result<IoStep> Recv(char* buf, size_t size);

 private:
  base::Fd fd_;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace net
