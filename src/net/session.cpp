// The session follows the usual Beast shape: it reads a request on its strand, hands it to the
// worker pool, and writes the answer back on its strand once the handler posts it there.
#include "net/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "base/strings.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

bool HasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One connection. Every member is touched only on the socket's strand; workers post back to it.
template <class Proto>
class Session : public Connection, public std::enable_shared_from_this<Session<Proto>> {
 public:
  using Socket = typename Proto::socket;

  Session(ServerCore& core, Socket sock, PeerInfo peer)
      : core_(core), sock_(std::move(sock)), timer_(sock_.get_executor()), peer_(std::move(peer)) {}

  ~Session() override { core_.Unregister(this); }

  // The session's work starts on its strand, since a shutdown may post to the session as soon
  // as it is registered.
  void Start() {
    asio::dispatch(sock_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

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
  void Begin() {
    if constexpr (std::is_same_v<Proto, tcp>) {
      error_code ec;
      sock_.set_option(tcp::no_delay(true), ec);
    }
    if (!core_.Register(this, this->weak_from_this())) {
      CloseSocket();
      return;
    }
    ReadHeader();
  }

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
    const auto& opts = core_.Options();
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
    req->remote_addr = peer_.remote_addr;
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    is_head_ = msg.method() == http::verb::head;
    req_ctx_ = core_.NewRequestContext();
    req->ctx = req_ctx_;

    in_handler_ = true;
    WatchPeer();
    core_.RunOnPool([self = this->shared_from_this(), req]() mutable {
      Response res = self->core_.CallHandler(*req);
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
    if (closed_ || core_.Closed()) return CloseSocket();
    error_code ec;
    sock_.cancel(ec);  // ends the peer watch
    Write(std::move(res));
  }

  void Write(Response res) {
    if (core_.Stopping() || base::EqualFoldAscii(res.headers.Get("Connection"), "close")) {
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
                        if (self->core_.Stopping()) return self->CloseSocket();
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

  ServerCore& core_;
  Socket sock_;
  asio::steady_timer timer_;
  const PeerInfo peer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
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

}  // namespace

void StartSession(ServerCore& core, boost::asio::ip::tcp::socket socket, PeerInfo peer) {
  std::make_shared<Session<tcp>>(core, std::move(socket), std::move(peer))->Start();
}

void StartSession(ServerCore& core, boost::asio::local::stream_protocol::socket socket,
                  PeerInfo peer) {
  std::make_shared<Session<asio::local::stream_protocol>>(core, std::move(socket), std::move(peer))
      ->Start();
}

}  // namespace net
