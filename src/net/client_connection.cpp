/*
 * Opens a non-blocking socket to a Unix path or TCP address, can run a TLS handshake over it, and
 * moves bytes one step at a time. Connecting and handshaking follow one pattern: try, and when the
 * operation cannot proceed, have the Waiter poll until the socket is ready or the call's deadline
 * or context ends it. Sending and receiving do not wait; they hand the wanted poll events back to
 * the caller. On a TLS connection the handshake must finish before data is sent or received.
 */
#include "net/client_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/client.h"

namespace net {

using base::Fd;
using base::SysError;
using base::SysMessage;
using Clock = std::chrono::steady_clock;

CancelSignal::CancelSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

base::Result<short> Waiter::Wait(int fd, short events) const {
  for (;;) {
    // Tested on each round, so a context that is already done fails the call even when the socket
    // is ready.
    if (ctx_->Done()) return ctx_->Err().error();
    int timeout_ms = -1;
    if (deadline_) {
      auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return ErrClientTimeout;
      // Rounded up: 0.4 ms left becomes 1 ms, where cutting to 0 would make poll return at once
      // and spin until the deadline. When poll times out, the loop comes round and the check above
      // reports it.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
    int n = ::poll(fds, cancel_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    // Looked at before the socket, so a cancellation wins when both are ready.
    if (cancel_fd_ >= 0 && fds[1].revents != 0 && ctx_->Done()) return ctx_->Err().error();
    // May hold POLLERR or POLLHUP, which poll reports unasked. The callers here drop the value and
    // learn the cause from their next step.
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

base::Status Waiter::Pause(std::chrono::milliseconds d) const {
  if (ctx_->WaitFor(d)) return ctx_->Err();
  if (deadline_ && Clock::now() >= *deadline_) return ErrClientTimeout;
  return base::Ok();
}

namespace {

base::Status connectWait(int fd, const sockaddr* addr, socklen_t len, const Waiter& w) {
  for (;;) {
    if (::connect(fd, addr, len) == 0) return base::Ok();
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && addr->sa_family == AF_UNIX) {
      // The server's backlog is full: a blocking connect would wait, so wait too.
      RETURN_IF_ERROR(w.Pause(std::chrono::milliseconds(5)));
      continue;
    }
    if (err != EINPROGRESS) return SysError(err);
    // The connect goes on in the kernel. Writability marks its end, whether it worked or not, and
    // SO_ERROR then tells which.
    ASSIGN_OR_RETURN([[maybe_unused]] short ready, w.Wait(fd, POLLOUT));
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) return SysError(so_error);
    return base::Ok();
  }
}

}  // namespace

base::Result<Fd> DialUnix(const std::string& path, const Waiter& w) {
  auto fail = [&](const base::Error& e) { return base::Wrap("dial unix " + path, e); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the closing NUL, which the zeroed address supplies: a 108-byte
  // sun_path takes at most 107 bytes of path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return fail(base::Error("invalid socket path"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return fail(SysError(errno));
  auto st = connectWait(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr), w);
  if (!st) return fail(st.error());
  return fd;
}

base::Result<Fd> DialTCP(const std::string& host, const std::string& port, const Waiter& w) {
  // An IPv6 host gets its brackets back for messages: "::1" with port 443 reads "[::1]:443".
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  auto fail = [&](const base::Error& e) { return base::Wrap("dial tcp " + where + ":" + port, e); };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(base::Error(SysMessage(::gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // Holds the latest address's failure, which is what the caller sees when no address connects.
  std::optional<base::Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.Get() < 0) {
      last = SysError(errno);
      continue;
    }
    auto st = connectWait(fd.Get(), ai->ai_addr, ai->ai_addrlen, w);
    if (st) {
      // TCP_NODELAY keeps a small write from being held back until earlier data is acknowledged.
      int one = 1;
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    // A timeout or a cancel ends the whole dial; a refusal moves on to the next address.
    if (st.error().Is(ErrClientTimeout) || st.error().Is(base::ErrCanceled) ||
        st.error().Is(base::ErrDeadlineExceeded)) {
      return fail(st.error());
    }
    last = st.error();
  }
  return fail(last.value_or(base::Error("no address")));
}

base::Status Stream::StartTls(const TlsContext& ctx, const std::string& host, const Waiter& w) {
  ASSIGN_OR_RETURN(tls_, TlsSession::New(ctx, fd_.Get(), host));
  for (;;) {
    // A step may want to read or to write, so the session, not this loop, picks the event to wait
    // for.
    ASSIGN_OR_RETURN(IoStep step, tls_->Handshake());
    if (step.want == 0) return base::Ok();
    ASSIGN_OR_RETURN([[maybe_unused]] short ready, w.Wait(fd_.Get(), step.want));
  }
}

base::Result<IoStep> Stream::Send(std::string_view data) {
  if (tls_) return tls_->Write(data);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. The count may be less than data.size(); the caller must send the
    // rest.
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return IoStep{static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, POLLOUT};
    return SysError(errno);
  }
}

base::Result<IoStep> Stream::Recv(char* buf, size_t size) {
  if (tls_) return tls_->Read(buf, size);
  for (;;) {
    ssize_t n = ::recv(fd_.Get(), buf, size, 0);
    if (n >= 0) return IoStep{static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, POLLIN};
    return SysError(errno);
  }
}

}  // namespace net
