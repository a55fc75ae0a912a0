// The server's sessions follow the usual Beast shape: a listener accepting onto a strand per
// connection, and a session object (kept alive by its pending operations) that reads a request,
// hands it to the worker pool, and writes the answer back on its strand.
#include "net/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace net {

const base::Error ErrServerClosed("server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using error_code = boost::system::error_code;

// System texts start with a capital ("Address already in use"); ours are lower case throughout.
std::string LowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] += 'a' - 'A';
  return s;
}

base::Error ErrorFrom(const error_code& ec) { return base::Error(LowerFirst(ec.message())); }

// A pool of at most `max` threads that grows while every thread is busy. Tasks queue in order.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(std::max(1, max)) {}
  ~WorkerPool() { Stop(); }

  void Submit(std::move_only_function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ == 0 && static_cast<int>(threads_.size()) < max_ && !stopping_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a handler that destroys its own server; the thread ends on its own
      } else {
        t.join();
      }
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return;
        ++idle_;
        cv_.wait(lock);
        --idle_;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
    }
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Both are posted to the session's strand.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool HasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        opts_(options),
        ioc_(std::make_unique<asio::io_context>(std::max(1, options.io_threads))),
        guard_(asio::make_work_guard(*ioc_)),
        pool_(options.max_workers),
        base_ctx_(base::Context::WithCancel(base::Context::Background())) {}

  ~Impl() {
    Close();
    JoinIo();
    pool_.Stop();
    tcp_acc_.reset();
    unix_acc_.reset();
    accept_timer_.reset();
    // Destroying the loop destroys the pending handlers and with them the last sessions.
    ioc_.reset();
  }

  base::Status ListenTCP(std::string_view address);
  base::Status ListenUnix(std::string_view path);
  std::string Addr() const {
    std::lock_guard lock(mu_);
    return addr_;
  }
  int Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  base::Status Serve();
  base::Status Shutdown(const base::ContextPtr& ctx);
  void Close();

  // Used by the sessions.
  const ServerOptions& Options() const { return opts_; }
  bool Stopping() const {
    std::lock_guard lock(mu_);
    return state_ >= State::kShuttingDown;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return state_ == State::kClosed;
  }
  // Registers a new session; false when the server is stopping (the session should close).
  bool Register(SessionBase* s, std::weak_ptr<SessionBase> weak) {
    std::lock_guard lock(mu_);
    sessions_.emplace(s, std::move(weak));
    return state_ < State::kShuttingDown;
  }
  void Unregister(SessionBase* s) {
    {
      std::lock_guard lock(mu_);
      sessions_.erase(s);
    }
    cv_.notify_all();
  }
  base::ContextPtr NewRequestContext() { return base::Context::WithCancel(base_ctx_); }
  void RunHandler(std::move_only_function<void()> task) { pool_.Submit(std::move(task)); }
  Response CallHandler(Request& req) {
    try {
      return handler_(req);
    } catch (const std::exception&) {
      return Response::Text(500, "Internal Server Error");
    } catch (...) {
      return Response::Text(500, "Internal Server Error");
    }
  }
  asio::io_context& Loop() { return *ioc_; }

 private:
  enum class State { kNew, kListening, kServing, kShuttingDown, kClosed };

  template <class Acceptor>
  void Accept(Acceptor* acc);
  void JoinIo();
  void CloseAcceptors();
  std::vector<std::shared_ptr<SessionBase>> LiveSessions();

  Handler handler_;
  const ServerOptions opts_;
  std::unique_ptr<asio::io_context> ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<tcp::acceptor> tcp_acc_;
  std::unique_ptr<unix_proto::acceptor> unix_acc_;
  std::unique_ptr<asio::steady_timer> accept_timer_;
  WorkerPool pool_;
  base::ContextPtr base_ctx_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNew;
  std::string addr_;
  int port_ = 0;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  std::vector<std::thread> io_threads_;
  std::mutex join_mu_;
};

namespace {

// One connection. Every member is touched only on the socket's strand; workers post back to it.
template <class Proto>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Proto>> {
 public:
  using Socket = typename Proto::socket;

  Session(Server::Impl* server, Socket sock)
      : srv_(server), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  ~Session() override { srv_->Unregister(this); }

  // Runs on the acceptor's strand; the session's own work starts on its strand, since a
  // shutdown may post to the session as soon as it is registered.
  void Start() {
    asio::dispatch(sock_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

 private:
  void Begin() {
    if constexpr (std::is_same_v<Proto, tcp>) {
      error_code ec;
      sock_.set_option(tcp::no_delay(true), ec);
      auto ep = sock_.remote_endpoint(ec);
      if (!ec) remote_ = EndpointText(ep);
    }
    if (!srv_->Register(this, this->weak_from_this())) {
      CloseSocket();
      return;
    }
    ReadHeader();
  }

 public:
  void CloseIfIdle() override {
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      bool nothing_read =
          self->reading_header_ && self->buf_.size() == 0 && !self->parser_->got_some();
      if (self->idle_ || nothing_read) self->CloseSocket();
    });
  }

  void ForceClose() override {
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      if (self->req_ctx_) self->req_ctx_->Cancel();
      self->CloseSocket();
    });
  }

 private:
  void CloseSocket() {
    closed_ = true;
    reading_header_ = false;
    idle_ = false;
    timer_.cancel();
    error_code ec;
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // Kept-alive connection between requests: wait for the next byte with no time limit.
  void WaitIdle() {
    idle_ = true;
    sock_.async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      self->idle_ = false;
      if (ec || self->closed_) return self->CloseSocket();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (closed_) return;
    const auto& opts = srv_->Options();
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(opts.max_body_bytes);
    reading_header_ = true;
    ++header_round_;
    timer_.expires_after(opts.read_header_timeout);
    timer_.async_wait([self = this->shared_from_this(), round = header_round_](error_code ec) {
      // The read may have finished in the same instant, and a later read may be under way by
      // now; only this round's read, still pending, is cut off.
      if (!ec && self->reading_header_ && self->header_round_ == round) self->CloseSocket();
    });
    http::async_read_header(
        sock_, buf_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    reading_header_ = false;
    timer_.cancel();
    if (closed_) return;
    if (ec) return FailRequest(ec);
    auto& msg = parser_->get();
    if (beast::iequals(msg[http::field::expect], "100-continue") && !parser_->is_done()) {
      // Clients that ask first (curl does for large bodies) wait for this before sending.
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          if (ec || self->closed_) return self->CloseSocket();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(sock_, buf_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec) return self->FailRequest(ec);
                       self->Dispatch();
                     });
  }

  // A request that could not be read: answer when the client can still make use of it.
  void FailRequest(error_code ec) {
    int status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (ec.category() == error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != http::error::need_more) {
      status = 400;  // a malformed request
    }
    if (status == 0) return CloseSocket();  // gone, cut off or timed out: nobody to answer
    keep_alive_ = false;
    is_head_ = false;
    Write(Response::Text(status, std::string(StatusText(status))));
  }

  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    std::string_view target = req->target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // Absolute form: drop the scheme and authority.
      size_t start = target.find("//") + 2;
      size_t slash = target.find_first_of("/?", start);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    req->path = std::string(target.substr(0, q));
    if (req->path.empty()) req->path = "/";
    if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
    for (const auto& f : msg) {
      req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req->body = std::move(msg.body());
    req->remote_addr = remote_;
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    is_head_ = msg.method() == http::verb::head;
    req_ctx_ = srv_->NewRequestContext();
    req->ctx = req_ctx_;

    in_handler_ = true;
    WatchPeer();
    srv_->RunHandler([self = this->shared_from_this(), req]() mutable {
      Response res = self->srv_->CallHandler(*req);
      req->ctx->Cancel();
      req.reset();  // the body may be large: free it before the answer is written
      asio::post(self->sock_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->OnHandlerDone(std::move(res)); });
    });
  }

  // While the handler runs, notice the client going away: readable with nothing to read means
  // the peer closed (or reset) the connection. Bytes of a pipelined next request stop the watch.
  void WatchPeer() {
    sock_.async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (ec || !self->in_handler_ || self->closed_) return;
      char c;
      ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return self->WatchPeer();
      }
      self->req_ctx_->Cancel();
    });
  }

  void OnHandlerDone(Response res) {
    in_handler_ = false;
    req_ctx_.reset();
    if (closed_ || srv_->Closed()) return CloseSocket();
    error_code ec;
    sock_.cancel(ec);  // ends the peer watch
    Write(std::move(res));
  }

  void Write(Response res) {
    if (srv_->Stopping() || base::EqualFoldAscii(res.headers.Get("Connection"), "close")) {
      keep_alive_ = false;
    }
    bool no_body = is_head_ || res.status / 100 == 1 || res.status == 204 || res.status == 304;
    try {
      if (no_body) {
        auto msg = std::make_shared<http::response<http::empty_body>>();
        FillHeader(*msg, res);
        if (!is_head_) {
          msg->content_length(boost::none);
        } else if (!res.headers.Has("Content-Length")) {
          msg->content_length(res.body.size());
        }
        SendMessage(std::move(msg));
      } else {
        auto msg = std::make_shared<http::response<http::string_body>>();
        FillHeader(*msg, res);
        msg->body() = std::move(res.body);
        msg->prepare_payload();
        SendMessage(std::move(msg));
      }
    } catch (const std::exception&) {
      CloseSocket();  // a field Beast refused; nothing sensible can be sent any more
    }
  }

  template <class Msg>
  void FillHeader(Msg& msg, Response& res) {
    msg.version(version_ == 10 ? 10 : 11);
    msg.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) {
      if (name.empty() || HasCrLf(name) || HasCrLf(value)) continue;
      if (base::EqualFoldAscii(name, "Connection")) continue;
      if (base::EqualFoldAscii(name, "Content-Length") && !is_head_) continue;
      msg.insert(name, value);
    }
    if (!res.body.empty() && !res.headers.Has("Content-Type")) {
      msg.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    msg.keep_alive(keep_alive_);
  }

  template <class Msg>
  void SendMessage(std::shared_ptr<Msg> msg) {
    http::async_write(sock_, *msg,
                      [self = this->shared_from_this(), msg](error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->CloseSocket();
                        if (!self->keep_alive_) return self->Linger();
                        if (self->srv_->Stopping()) return self->CloseSocket();
                        if (self->buf_.size() > 0) return self->ReadHeader();  // pipelined
                        self->WaitIdle();
                      });
  }

  // Closing with unread input makes the kernel send a reset, which can destroy the answer in
  // flight; so half-close, drain briefly, then close.
  void Linger() {
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
    Drain();
  }

  void Drain() {
    sock_.async_read_some(asio::buffer(drain_),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                            if (ec || self->closed_) return self->CloseSocket();
                            self->Drain();
                          });
  }

  Server::Impl* srv_;
  Socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  base::ContextPtr req_ctx_;
  char drain_[4096];
  std::uint64_t header_round_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool is_head_ = false;
  bool reading_header_ = false;
  bool idle_ = false;
  bool in_handler_ = false;
  bool closed_ = false;
};

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

base::Status Server::Impl::ListenTCP(std::string_view address) {
  auto fail = [&](const base::Error& cause) {
    return base::Wrap("listen tcp " + std::string(address), cause);
  };
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kNew) return fail(base::Error("server already listening or closed"));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto [host, port] = *hp;
  try {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    if (host.empty()) {
      // Every address: the IPv6 wildcard also takes IPv4 when dual-stack sockets are possible.
      auto resolved = tcp::resolver(*ioc_).resolve(
          "::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (!ec) {
        for (auto& r : resolved) endpoints.push_back(r.endpoint());
      }
      auto v4 = tcp::resolver(*ioc_).resolve(
          "0.0.0.0", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (ec) return fail(ErrorFrom(ec));
      for (auto& r : v4) endpoints.push_back(r.endpoint());
    } else {
      auto resolved = tcp::resolver(*ioc_).resolve(host, port, tcp::resolver::passive, ec);
      if (ec) return fail(ErrorFrom(ec));
      for (auto& r : resolved) endpoints.push_back(r.endpoint());
    }
    std::optional<base::Error> last;
    for (const auto& ep : endpoints) {
      auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(*ioc_));
      acc->open(ep.protocol(), ec);
      if (!ec && ep.address().is_v6()) {
        error_code ignored;  // dual-stack is a bonus; the IPv4 wildcard stands behind it
        acc->set_option(asio::ip::v6_only(false), ignored);
      }
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        if (!last) last = ErrorFrom(ec);
        // An unusable IPv6 stack is no reason to fail while IPv4 remains.
        if (ec == asio::error::address_family_not_supported ||
            ec == boost::system::errc::address_not_available) {
          continue;
        }
        return fail(ErrorFrom(ec));
      }
      std::lock_guard lock(mu_);
      auto local = acc->local_endpoint(ec);
      addr_ = EndpointText(local);
      port_ = local.port();
      tcp_acc_ = std::move(acc);
      state_ = State::kListening;
      return base::Ok();
    }
    return fail(last.value_or(base::Error("no address to listen on")));
  } catch (const std::exception& e) {
    return fail(base::Error(LowerFirst(e.what())));
  }
}

base::Status Server::Impl::ListenUnix(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kNew) return base::Error("server already listening or closed");
  }
  try {
    error_code ec;
    auto acc = std::make_unique<unix_proto::acceptor>(asio::make_strand(*ioc_));
    unix_proto::endpoint ep{std::string(path)};  // throws for a path too long for a socket address
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ErrorFrom(ec);
    std::lock_guard lock(mu_);
    addr_ = std::string(path);
    port_ = 0;
    unix_acc_ = std::move(acc);
    state_ = State::kListening;
    return base::Ok();
  } catch (const boost::system::system_error& e) {
    return ErrorFrom(e.code());
  } catch (const std::exception& e) {
    return base::Error(LowerFirst(e.what()));
  }
}

template <class Acceptor>
void Server::Impl::Accept(Acceptor* acc) {
  using Proto = typename Acceptor::protocol_type;
  acc->async_accept(asio::make_strand(*ioc_),
                    [this, acc](error_code ec, typename Proto::socket sock) {
                      if (ec == asio::error::operation_aborted || !acc->is_open()) return;
                      if (ec) {
                        // Out of descriptors or memory for a moment: pause instead of spinning on
                        // the error.
                        accept_timer_->expires_after(std::chrono::milliseconds(50));
                        accept_timer_->async_wait([this, acc](error_code ec) {
                          if (!ec && acc->is_open()) Accept(acc);
                        });
                        return;
                      }
                      std::make_shared<Session<Proto>>(this, std::move(sock))->Start();
                      Accept(acc);
                    });
}

base::Status Server::Impl::Serve() {
  std::unique_lock lock(mu_);
  if (state_ >= State::kShuttingDown) return ErrServerClosed;
  if (state_ == State::kNew) return base::Error("serve: server is not listening");
  if (state_ == State::kServing) return base::Error("serve: server is already serving");
  state_ = State::kServing;
  if (tcp_acc_) {
    accept_timer_ = std::make_unique<asio::steady_timer>(tcp_acc_->get_executor());
    asio::post(tcp_acc_->get_executor(), [this, acc = tcp_acc_.get()] { Accept(acc); });
  }
  if (unix_acc_) {
    accept_timer_ = std::make_unique<asio::steady_timer>(unix_acc_->get_executor());
    asio::post(unix_acc_->get_executor(), [this, acc = unix_acc_.get()] { Accept(acc); });
  }
  {
    std::lock_guard jl(join_mu_);
    for (int i = 0; i < std::max(1, opts_.io_threads); ++i) {
      io_threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_->run();
            return;
          } catch (const std::exception&) {
            // A handler let an exception out; the loop itself is intact, so keep serving.
          }
        }
      });
    }
  }
  cv_.wait(lock, [this] { return state_ >= State::kShuttingDown; });
  return ErrServerClosed;
}

void Server::Impl::CloseAcceptors() {
  // Acceptors live on their own strand; close them there so no accept races the close.
  auto close = [this](auto* acc) {
    if (acc == nullptr) return;
    asio::post(acc->get_executor(), [this, acc] {
      error_code ec;
      acc->close(ec);
      if (accept_timer_) accept_timer_->cancel();
    });
  };
  close(tcp_acc_.get());
  close(unix_acc_.get());
}

std::vector<std::shared_ptr<SessionBase>> Server::Impl::LiveSessions() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lock(mu_);
  for (auto& [ptr, weak] : sessions_) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

base::Status Server::Impl::Shutdown(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (state_ < State::kShuttingDown) state_ = State::kShuttingDown;
  }
  cv_.notify_all();
  CloseAcceptors();
  for (auto& s : LiveSessions()) s->CloseIfIdle();

  // Sessions notify as they end; the context is looked at between short waits, which keeps
  // callbacks on `this` out of a context that may outlive the server.
  std::unique_lock lock(mu_);
  while (!sessions_.empty() && !ctx->Done()) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  bool drained = sessions_.empty();
  lock.unlock();
  if (!drained) return ctx->Err();
  guard_.reset();  // nothing left to serve: let the loop run dry
  JoinIo();
  return base::Ok();
}

void Server::Impl::Close() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
  }
  cv_.notify_all();
  CloseAcceptors();
  // The closes are queued on each session's strand before the cancel wakes any handler, so a
  // handler ending because of it finds its connection already closed.
  for (auto& s : LiveSessions()) s->ForceClose();
  base_ctx_->Cancel();
  guard_.reset();
}

void Server::Impl::JoinIo() {
  std::vector<std::thread> threads;
  {
    std::lock_guard jl(join_mu_);
    threads.swap(io_threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}
Server::~Server() = default;
base::Status Server::ListenTCP(std::string_view address) { return impl_->ListenTCP(address); }
base::Status Server::ListenUnix(std::string_view path) { return impl_->ListenUnix(path); }
std::string Server::Addr() const { return impl_->Addr(); }
int Server::Port() const { return impl_->Port(); }
base::Status Server::Serve() { return impl_->Serve(); }
base::Status Server::Shutdown(const base::ContextPtr& ctx) { return impl_->Shutdown(ctx); }
void Server::Close() { impl_->Close(); }

}  // namespace net
