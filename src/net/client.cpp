// The client does its own socket work with poll(2) on the calling thread and uses Beast only to
// write and parse messages: each call then needs no event-loop thread, and timing out or
// cancelling is one more descriptor in the poll set. TLS runs over the same non-blocking socket
// (tls.h), stepped by the same poll.
#include "net/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "net/tls.h"

namespace net {

const base::Error ErrClientTimeout("client timeout exceeded");

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

using base::Fd;
using base::SysError;
using base::SysMessage;

// An eventfd that a context's cancel callback writes to, waking the call's poll. Shared with the
// callback, which may still be running on another thread after the call has ended.
struct CancelSignal {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

struct Url {
  bool tls = false;  // https://
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

base::Result<Url> parseUrl(std::string_view url) {
  Url out;
  std::string_view default_port = "80";
  if (url.starts_with("https://")) {
    out.tls = true;
    default_port = "443";
    url.remove_prefix(std::string_view("https://").size());
  } else if (url.starts_with("http://")) {
    url.remove_prefix(std::string_view("http://").size());
  } else {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos)
      return base::Fail("unsupported URL (want http:// or https://host/...)");
    return base::Fail("unsupported protocol scheme " + base::Quote(url.substr(0, colon)));
  }
  size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : url.substr(slash);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return base::Fail("user info in URL");
  out.host_header = std::string(authority);
  std::string_view host = authority, port = default_port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("no host in URL");
  if (port.empty()) port = default_port;
  out.host = std::string(host);
  out.port = std::string(port);
  out.target = rest.empty() ? "/" : std::string(rest);
  if (out.target[0] == '?') out.target = "/" + out.target;
  return out;
}

// The per-call limits: the client's deadline and the context's cancel descriptor.
class Waiter {
 public:
  Waiter(const base::ContextPtr& ctx, std::optional<Clock::time_point> deadline, int cancel_fd)
      : ctx_(ctx), deadline_(deadline), cancel_fd_(cancel_fd) {}

  // Waits until `fd` is ready for `events` and gives the events that occurred; fails on timeout
  // or cancellation.
  base::Result<short> Wait(int fd, short events) const {
    for (;;) {
      if (ctx_->Done()) return ctx_->Err().error();
      int timeout_ms = -1;
      if (deadline_) {
        auto left = *deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) return ErrClientTimeout;
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
      int n = ::poll(fds, cancel_fd_ >= 0 ? 2 : 1, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError(errno);
      }
      if (cancel_fd_ >= 0 && fds[1].revents != 0 && ctx_->Done()) return ctx_->Err().error();
      if (fds[0].revents != 0) return fds[0].revents;
    }
  }

  // Sleeps a little, for retrying a full Unix socket backlog.
  base::Status Pause(std::chrono::milliseconds d) const {
    if (ctx_->WaitFor(d)) return ctx_->Err();
    if (deadline_ && Clock::now() >= *deadline_) return ErrClientTimeout;
    return base::Ok();
  }

 private:
  base::ContextPtr ctx_;
  std::optional<Clock::time_point> deadline_;
  int cancel_fd_;
};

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
    ASSIGN_OR_RETURN([[maybe_unused]] short ready, w.Wait(fd, POLLOUT));
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) return SysError(so_error);
    return base::Ok();
  }
}

base::Result<Fd> dialUnix(const std::string& path, const Waiter& w) {
  auto fail = [&](const base::Error& e) { return base::Wrap("dial unix " + path, e); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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

base::Result<Fd> dialTcp(const Url& url, const Waiter& w) {
  std::string where = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  auto fail = [&](const base::Error& e) {
    return base::Wrap("dial tcp " + where + ":" + url.port, e);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &res);
  if (rc != 0) return fail(base::Error(SysMessage(::gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::optional<base::Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.Get() < 0) {
      last = SysError(errno);
      continue;
    }
    auto st = connectWait(fd.Get(), ai->ai_addr, ai->ai_addrlen, w);
    if (st) {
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

// A connected socket for one call: plain, or with a TLS session over it. The session is
// declared after the descriptor, so it goes first.
class Stream {
 public:
  explicit Stream(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.Get(); }
  bool IsTls() const { return tls_ != nullptr; }
  // Gives the descriptor up for pooling (plain streams only).
  int Release() { return fd_.Release(); }

  // Runs the TLS handshake for `host` over the connected socket.
  base::Status StartTls(const TlsContext& ctx, const std::string& host, const Waiter& w) {
    ASSIGN_OR_RETURN(tls_, TlsSession::New(ctx, fd_.Get(), host));
    for (;;) {
      ASSIGN_OR_RETURN(IoStep step, tls_->Handshake());
      if (step.want == 0) return base::Ok();
      ASSIGN_OR_RETURN([[maybe_unused]] short ready, w.Wait(fd_.Get(), step.want));
    }
  }

  base::Result<IoStep> Send(std::string_view data) {
    if (tls_) return tls_->Write(data);
    for (;;) {
      ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return IoStep{static_cast<size_t>(n), 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, POLLOUT};
      return SysError(errno);
    }
  }

  // n == 0 and want == 0: the server closed the connection.
  base::Result<IoStep> Recv(char* buf, size_t size) {
    if (tls_) return tls_->Read(buf, size);
    for (;;) {
      ssize_t n = ::recv(fd_.Get(), buf, size, 0);
      if (n >= 0) return IoStep{static_cast<size_t>(n), 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, POLLIN};
      return SysError(errno);
    }
  }

 private:
  Fd fd_;
  std::unique_ptr<TlsSession> tls_;
};

// Sends the request. A server may answer before it has read all of it (a 413 for a body over
// its limit): when the answer starts arriving, sending stops and `answered_early` is set. Over
// TLS, bytes arriving while sending may be the protocol's own records, so there the whole
// request is always sent.
base::Status writeAll(Stream& s, std::string_view data, const Waiter& w, bool* wrote_any,
                      bool* answered_early) {
  while (!data.empty()) {
    ASSIGN_OR_RETURN(IoStep step, s.Send(data));
    if (step.n > 0) {
      *wrote_any = true;
      data.remove_prefix(step.n);
      continue;
    }
    if (s.IsTls()) {
      ASSIGN_OR_RETURN([[maybe_unused]] short ready, w.Wait(s.fd(), step.want));
      continue;
    }
    ASSIGN_OR_RETURN(short ready, w.Wait(s.fd(), POLLOUT | POLLIN));
    if (ready & POLLIN) {
      *answered_early = true;
      return base::Ok();
    }
  }
  return base::Ok();
}

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// What reading an answer gave: the response, or an error and whether any byte had arrived.
struct ReadOutcome {
  std::optional<Response> response;
  std::optional<base::Error> error;
  bool got_bytes = false;
  bool reusable = false;
};

// How much of an answer's body to take: `max` fails a longer body, `cut_at` ends the read there.
struct BodyLimits {
  std::uint64_t max = 0;
  std::uint64_t cut_at = 0;
};

ReadOutcome readResponse(Stream& s, bool head, BodyLimits limits, const Waiter& w) {
  ReadOutcome out;
  std::optional<http::response_parser<http::string_body>> parser;
  auto fresh_parser = [&] {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(1 << 20);
    if (limits.max > 0 && limits.cut_at == 0) {
      parser->body_limit(limits.max);
    } else {
      parser->body_limit(boost::none);
    }
    if (head) parser->skip(true);
  };
  fresh_parser();
  std::string pending;
  char chunk[16384];
  bool cut = false;
  for (;;) {
    // Feed what has arrived.
    while (!pending.empty() && !parser->is_done()) {
      beast::error_code ec;
      size_t used = parser->put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        out.error = base::Error("malformed response: " + ec.message());
        return out;
      }
      if (used == 0) break;
    }
    if (parser->is_done()) {
      int status = parser->get().result_int();
      if (status / 100 == 1 && status != 101) {  // an interim answer: the real one follows
        fresh_parser();
        continue;
      }
      break;
    }
    if (limits.cut_at > 0 && parser->is_header_done() &&
        parser->get().body().size() >= limits.cut_at) {
      cut = true;  // the rest of the body stays unread
      break;
    }
    auto step = s.Recv(chunk, sizeof(chunk));
    if (!step) {
      out.error = step.error();
      return out;
    }
    if (step->n > 0) {
      out.got_bytes = true;
      pending.append(chunk, step->n);
      continue;
    }
    if (step->want != 0) {
      if (auto ready = w.Wait(s.fd(), step->want); !ready) {
        out.error = ready.error();
        return out;
      }
      continue;
    }
    beast::error_code ec;
    if (parser->got_some()) parser->put_eof(ec);
    if (ec || !parser->is_done()) {
      out.error = base::Error(out.got_bytes ? "unexpected EOF" : "server closed the connection");
      return out;
    }
    break;
  }
  auto msg = parser->release();
  Response res;
  res.status = msg.result_int();
  for (const auto& f : msg) res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  res.body = std::move(msg.body());
  if (cut) res.body.resize(limits.cut_at);
  out.reusable = !cut && msg.keep_alive() && !msg.need_eof() && pending.empty();
  out.response = std::move(res);
  return out;
}

}  // namespace

struct Client::Pool {
  mutable std::mutex mu;
  std::map<std::string, std::vector<int>> idle;

  ~Pool() { CloseAll(); }

  // A pooled connection the server has not closed in the meantime, or -1.
  int Take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      int fd = it->second.back();
      it->second.pop_back();
      pollfd p{fd, POLLIN, 0};
      // Readable while idle means closed (or garbage we cannot pair with a request).
      if (::poll(&p, 1, 0) == 0) return fd;
      ::close(fd);
    }
    return -1;
  }

  void Put(const std::string& key, int fd, int max) {
    std::lock_guard lock(mu);
    auto& list = idle[key];
    if (static_cast<int>(list.size()) >= max) {
      ::close(fd);
      return;
    }
    list.push_back(fd);
  }

  void CloseAll() {
    std::lock_guard lock(mu);
    for (auto& [key, fds] : idle) {
      for (int fd : fds) ::close(fd);
    }
    idle.clear();
  }
};

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  ASSIGN_OR_RETURN(Url parsed, parseUrl(url));
  return Endpoint{parsed.tls, std::move(parsed.host), std::move(parsed.port)};
}

Client::Client(ClientOptions options)
    : opts_(std::move(options)), pool_(std::make_unique<Pool>()) {}
Client::~Client() = default;

void Client::CloseIdleConnections() { pool_->CloseAll(); }

int Client::IdleConnections() const {
  std::lock_guard lock(pool_->mu);
  int n = 0;
  for (auto& [key, fds] : pool_->idle) n += static_cast<int>(fds.size());
  return n;
}

base::Result<std::shared_ptr<TlsContext>> Client::tlsContext() const {
  std::lock_guard lock(tls_mu_);
  if (!tls_ctx_) {
    ASSIGN_OR_RETURN(tls_ctx_, TlsContext::New(opts_.tls_ca_file));
  }
  return tls_ctx_;
}

base::Status Client::Prepare(std::string_view url) const {
  ASSIGN_OR_RETURN(Url parsed, parseUrl(url));
  if (parsed.tls) {
    ASSIGN_OR_RETURN([[maybe_unused]] auto ctx, tlsContext());
  }
  return base::Ok();
}

base::Result<Response> Client::Do(const base::ContextPtr& ctx_in, const Request& req) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::Background();
  std::string prefix = req.method + " " + req.target;
  auto fail = [&](const base::Error& e) { return base::Wrap(prefix, e); };
  if (ctx->Done()) return fail(ctx->Err().error());

  auto url = parseUrl(req.target);
  if (!url) return fail(url.error());

  std::string wire;
  try {
    http::request<http::string_body> msg;
    msg.method_string(req.method);
    msg.target(url->target);
    msg.version(11);
    for (const auto& [name, value] : req.headers) {
      if (base::EqualFoldAscii(name, "Host") || base::EqualFoldAscii(name, "Content-Length") ||
          base::EqualFoldAscii(name, "Transfer-Encoding")) {
        continue;
      }
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return fail(base::Error("invalid header field " + base::Quote(name)));
      }
      msg.insert(name, value);
    }
    msg.set(http::field::host, url->host_header);
    msg.body() = req.body;
    msg.prepare_payload();
    std::ostringstream os;
    os << msg;
    wire = std::move(os).str();
  } catch (const std::exception& e) {
    return fail(base::Error("build request: " + SysMessage(e.what())));
  }

  std::optional<Clock::time_point> deadline;
  if (opts_.timeout > Clock::duration::zero()) deadline = Clock::now() + opts_.timeout;
  auto signal = std::make_shared<CancelSignal>();
  if (signal->fd.Get() < 0) return fail(SysError(errno));
  auto cb = ctx->OnCancel([signal] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(signal->fd.Get(), &one, sizeof(one));
  });
  struct Unregister {
    base::ContextPtr ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx->RemoveCallback(id); }
  } unregister{ctx, cb};
  Waiter waiter(ctx, deadline, signal->fd.Get());

  std::shared_ptr<TlsContext> tls;
  if (url->tls) {
    auto made = tlsContext();
    if (!made) return fail(made.error());
    tls = std::move(*made);
  }
  const bool over_unix = !opts_.unix_socket.empty();
  const std::string key = over_unix ? "unix:" + opts_.unix_socket : url->host + ":" + url->port;
  const bool head = req.method == "HEAD";

  for (int attempt = 0;; ++attempt) {
    // TLS connections are not pooled: an idle one cannot be told closed by a glance at its
    // socket, since the protocol's own records may be waiting there.
    Stream conn(Fd(attempt == 0 && !tls ? pool_->Take(key) : -1));
    const bool reused = conn.fd() >= 0;
    if (!reused) {
      auto dialed = over_unix ? dialUnix(opts_.unix_socket, waiter) : dialTcp(*url, waiter);
      if (!dialed) return fail(dialed.error());
      conn = Stream(std::move(*dialed));
      if (tls) {
        if (auto st = conn.StartTls(*tls, url->host, waiter); !st) return fail(st.error());
      }
    }
    bool wrote_any = false, answered_early = false;
    if (auto st = writeAll(conn, wire, waiter, &wrote_any, &answered_early); !st) {
      bool stale = reused && !wrote_any && !st.error().Is(ErrClientTimeout) && !ctx->Done();
      if (stale) continue;
      return fail(st.error());
    }
    ReadOutcome out;
    try {
      out = readResponse(conn, head, {opts_.max_response_body, opts_.body_read_limit}, waiter);
    } catch (const std::exception& e) {  // Beast or the allocator; the connection is dropped
      return fail(base::Error("read response: " + SysMessage(e.what())));
    }
    if (out.error) {
      // A kept-alive connection that the server closed just as we sent: safe to resend only
      // when the request may be repeated.
      bool stale = reused && !out.got_bytes && isIdempotent(req.method) &&
                   !out.error->Is(ErrClientTimeout) && !ctx->Done();
      if (stale && attempt == 0) continue;
      return fail(*out.error);
    }
    if (out.reusable && !answered_early && !tls) {
      pool_->Put(key, conn.Release(), opts_.max_idle_per_host);
    }
    return std::move(*out.response);
  }
}

}  // namespace net
