// The client does its own socket work with poll(2) on the calling thread and uses Beast only to
// write and parse messages (request_writer.h, response_reader.h): each call then needs no
// event-loop thread, and timing out or cancelling is one more descriptor in the poll set
// (client_connection.h). TLS runs over the same non-blocking socket (tls.h), stepped by the same
// poll.
#include "net/client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "net/client_connection.h"
#include "net/request_writer.h"
#include "net/response_reader.h"
#include "net/tls.h"

namespace net {

const base::Error ErrClientTimeout("client timeout exceeded");

namespace {

using Clock = std::chrono::steady_clock;

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The call's limits for as long as it runs: its deadline, and its context's cancel wired to a
// descriptor the call's poll watches.
class CallLimits {
 public:
  static base::Result<std::unique_ptr<CallLimits>> Start(const base::ContextPtr& ctx,
                                                         Clock::duration timeout) {
    auto signal = std::make_shared<CancelSignal>();
    if (signal->fd.Get() < 0) return base::SysError(errno);
    std::optional<Clock::time_point> deadline;
    if (timeout > Clock::duration::zero()) deadline = Clock::now() + timeout;
    return std::unique_ptr<CallLimits>(new CallLimits(ctx, std::move(signal), deadline));
  }
  ~CallLimits() { ctx_->RemoveCallback(callback_); }
  CallLimits(const CallLimits&) = delete;
  CallLimits& operator=(const CallLimits&) = delete;

  const Waiter& waiter() const { return waiter_; }

 private:
  CallLimits(base::ContextPtr ctx, std::shared_ptr<CancelSignal> signal,
             std::optional<Clock::time_point> deadline)
      : ctx_(std::move(ctx)),
        callback_(ctx_->OnCancel([signal] {
          std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(signal->fd.Get(), &one, sizeof(one));
        })),
        waiter_(ctx_, deadline, signal->fd.Get()),
        signal_(std::move(signal)) {}

  base::ContextPtr ctx_;
  base::Context::CallbackId callback_;
  Waiter waiter_;
  std::shared_ptr<CancelSignal> signal_;
};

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
  ASSIGN_OR_RETURN(Url parsed, ParseURL(url));
  return Endpoint{parsed.tls, std::move(parsed.host), std::move(parsed.port)};
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  auto addr = base::IPAddr::Parse(host);
  if (!addr) return false;
  if (addr->Is4()) return addr->Bytes()[0] == 127;
  return *addr == *base::IPAddr::Parse("::1");
}

bool SendsInClearOverNetwork(std::string_view url) {
  auto endpoint = ParseEndpoint(url);
  return endpoint && !endpoint->tls && !IsLoopbackHost(endpoint->host);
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
  ASSIGN_OR_RETURN(Url parsed, ParseURL(url));
  if (parsed.tls) {
    ASSIGN_OR_RETURN([[maybe_unused]] auto ctx, tlsContext());
  }
  return base::Ok();
}

base::Result<Response> Client::Do(const base::ContextPtr& ctx_in, const Request& req) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::Background();
  auto fail = [&](const base::Error& e) { return base::Wrap(req.method + " " + req.target, e); };
  if (ctx->Done()) return fail(ctx->Err().error());
  auto answer = call(ctx, req);
  if (!answer) return fail(answer.error());
  return answer;
}

base::Result<Response> Client::call(const base::ContextPtr& ctx, const Request& req) {
  ASSIGN_OR_RETURN(Url url, ParseURL(req.target));
  ASSIGN_OR_RETURN(std::string wire, EncodeRequest(req, url));
  ASSIGN_OR_RETURN(std::unique_ptr<CallLimits> limits, CallLimits::Start(ctx, opts_.timeout));
  const Waiter& waiter = limits->waiter();
  std::shared_ptr<TlsContext> tls;
  if (url.tls) {
    ASSIGN_OR_RETURN(tls, tlsContext());
  }
  const bool over_unix = !opts_.unix_socket.empty();
  const std::string key = over_unix ? "unix:" + opts_.unix_socket : url.host + ":" + url.port;

  for (int attempt = 0;; ++attempt) {
    // TLS connections are not pooled: an idle one cannot be told closed by a glance at its
    // socket, since the protocol's own records may be waiting there.
    Stream conn(base::Fd(attempt == 0 && !tls ? pool_->Take(key) : -1));
    const bool reused = conn.fd() >= 0;
    if (!reused) {
      ASSIGN_OR_RETURN(base::Fd dialed, over_unix ? DialUnix(opts_.unix_socket, waiter)
                                                  : DialTCP(url.host, url.port, waiter));
      conn = Stream(std::move(dialed));
      if (tls) RETURN_IF_ERROR(conn.StartTls(*tls, url.host, waiter));
    }
    bool wrote_any = false, answered_early = false;
    if (auto st = WriteRequest(conn, wire, waiter, &wrote_any, &answered_early); !st) {
      // A pooled connection the server had closed: nothing of the request went out.
      bool stale = reused && !wrote_any && !st.error().Is(ErrClientTimeout) && !ctx->Done();
      if (stale) continue;
      return base::Fail(st.error());
    }
    ReadOutcome out;
    try {
      out = ReadResponse(conn, req.method == "HEAD",
                         {opts_.max_response_body, opts_.body_read_limit}, waiter);
    } catch (const std::exception& e) {  // Beast or the allocator; the connection is dropped
      return base::Fail("read response: " + base::SysMessage(e.what()));
    }
    if (out.error) {
      // A kept-alive connection that the server closed just as we sent: safe to resend only
      // when the request may be repeated.
      bool stale = reused && !out.got_bytes && isIdempotent(req.method) &&
                   !out.error->Is(ErrClientTimeout) && !ctx->Done();
      if (stale && attempt == 0) continue;
      return base::Fail(*out.error);
    }
    if (out.reusable && !answered_early && !tls) {
      pool_->Put(key, conn.Release(), opts_.max_idle_per_host);
    }
    return std::move(*out.response);
  }
}

}  // namespace net
