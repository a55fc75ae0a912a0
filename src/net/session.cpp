// The session follows the usual Beast shape: it reads a request on its strand, hands it to the
// worker pool, and writes the answer back on its strand once the handler posts it there. Bytes
// are read here and parsed by a RequestReader, which applies the limits and framing rules.
#include "net/session.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <new>
#include <optional>

#include "base/strings.h"
#include "net/handler_slots.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

bool hasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Sessions live in pages of their own, mapped for each and unmapped when it ends. Allocated from
// the C heap, a flood of connections leaves its pages resident after it has gone: the event
// loop keeps a small record of every socket it ever watched at once for reuse, and those records
// lie between the sessions' freed blocks, so no page of them can be given back.
template <class T>
struct PageAllocator {
  using value_type = T;  // NOLINT(readability-identifier-naming): the allocator interface's name
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

// The server's own answer with `status`; a busy server asks the client to come back shortly.
Response statusAnswer(int status) {
  Response res = Response::Text(status, std::string(StatusText(status)));
  if (status == 503) res.headers.Set("Retry-After", "1");
  return res;
}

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
    asio::dispatch(sock_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void CloseIfIdle() override {
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      bool nothing_read = self->reading_ && self->in_.empty() && !self->reader_->Started();
      if (self->idle_ || nothing_read) self->closeSocket();
    });
  }

  void ForceClose() override {
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      if (self->req_ctx_) self->req_ctx_->Cancel();
      self->closeSocket();
    });
  }

 private:
  // `handler` with its operation's state kept in the session's own slots.
  template <class Handler>
  auto inSlots(Handler&& handler) {
    return asio::bind_allocator(SlotAllocator<void>(&slots_), std::forward<Handler>(handler));
  }

  void begin() {
    if constexpr (std::is_same_v<Proto, Tcp>) {
      ErrorCode ec;
      sock_.set_option(Tcp::no_delay(true), ec);
    }
    if (!core_.Register(this, this->weak_from_this())) {
      closeSocket();
      return;
    }
    listed_idle_ = true;  // until its first bytes come
    if constexpr (!std::is_same_v<Proto, Tcp>) {
      if (!core_.AcceptsPeer(peer_.credentials)) {
        // Refused before a byte of it is read; the answer says why the connection ends.
        keep_alive_ = false;
        return write(statusAnswer(403));
      }
    }
    startRequest();
  }

  void closeSocket() {
    leaveIdleList();
    closed_ = true;
    reading_ = false;
    idle_ = false;
    timer_.cancel();
    ErrorCode ec;
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // A connection that waits for a request, with nothing of it read, may be closed to make room
  // for a new one; the server keeps the list, longest idle first.
  void leaveIdleList() {
    if (!listed_idle_) return;
    listed_idle_ = false;
    core_.NoteBusy(this);
  }

  // Kept-alive connection between requests: wait for the next bytes, for at most the idle limit.
  // This is a read, not a readiness wait: the reactor's edge for bytes that came while nothing
  // waited (a request sent while the previous one was being handled) is spent already, and only
  // a read tries the socket before it waits.
  void waitIdle() {
    // An idle connection holds no parser and no input buffer: there may be many of them.
    reader_.reset();
    std::string().swap(in_);
    idle_ = true;
    listed_idle_ = true;
    core_.NoteIdle(this);
    const auto limit = core_.Options().idle_timeout;
    if (limit > std::chrono::steady_clock::duration::zero()) {
      armTimer(std::chrono::steady_clock::now() + limit);
    }
    sock_.async_read_some(asio::buffer(chunk_),
                          inSlots([self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
                            self->idle_ = false;
                            if (ec || self->closed_) return self->closeSocket();
                            self->leaveIdleList();
                            self->in_.append(self->chunk_.data(), n);
                            self->startRequest();
                          }));
  }

  // Reads the next request: from what is buffered already (pipelined), then from the socket.
  void startRequest() {
    if (closed_) return;
    reader_.emplace(core_.Limits());
    reading_ = true;
    reading_body_ = false;
    const auto& opts = core_.Options();
    request_start_ = std::chrono::steady_clock::now();
    armTimer(request_start_ + std::min(opts.read_header_timeout, opts.read_timeout));
    parse();
  }

  // The read's deadline is kept apart from the timer. A waiting timer is moved only when a
  // deadline comes before its expiry, and a wait that ends before the deadline waits again: moving
  // the timer for every request of a kept-alive connection would cost system calls each time.
  void armTimer(std::chrono::steady_clock::time_point deadline) {
    read_deadline_ = deadline;
    if (timer_waiting_ && timer_.expiry() <= deadline) return;
    timer_waiting_ = true;
    timer_.expires_at(deadline);
    auto on_expiry = [self = this->shared_from_this(), round = ++timer_round_](ErrorCode ec) {
      if (ec || self->timer_round_ != round) return;  // cancelled, or replaced by a later wait
      self->timer_waiting_ = false;
      // Neither a read nor a limited idle wait is pending (one ended, or the next one has not
      // begun): nothing to cut off.
      const bool idle_limited = self->idle_ && self->core_.Options().idle_timeout >
                                                   std::chrono::steady_clock::duration::zero();
      if (self->closed_ || !(self->reading_ || idle_limited)) return;
      if (std::chrono::steady_clock::now() < self->read_deadline_) {
        return self->armTimer(self->read_deadline_);
      }
      // Idle past the limit: closed without a word, as a client that sent nothing would be.
      if (self->idle_) return self->closeSocket();
      self->onReadTimeout();
    };
    timer_.async_wait(inSlots(std::move(on_expiry)));
  }

  // A header not in by its time is dropped without a word, as an idle client would be; a body
  // not in by its time gets an answer, since its client evidently still sends.
  void onReadTimeout() {
    if (!reading_body_) return closeSocket();
    reading_ = false;
    ErrorCode ec;
    sock_.cancel(ec);  // the pending read or 100-continue write
    refuse(statusAnswer(408));
  }

  void readSome() {
    sock_.async_read_some(asio::buffer(chunk_),
                          inSlots([self = this->shared_from_this()](ErrorCode ec, std::size_t n) {
                            if (self->closed_ || !self->reading_) return;
                            // Gone, reset or cut short: nobody is left to answer.
                            if (ec) return self->closeSocket();
                            self->leaveIdleList();
                            self->in_.append(self->chunk_.data(), n);
                            self->parse();
                          }));
  }

  void parse() {
    for (;;) {
      std::size_t used = 0;
      auto event = reader_->Feed(in_, &used);
      in_.erase(0, used);
      switch (event) {
        case RequestReader::Event::kNeedMore:
          return readSome();
        case RequestReader::Event::kRefused:
          return refuse(statusAnswer(reader_->RefusalStatus()));
        case RequestReader::Event::kHeader:
          if (!onHeader()) return;
          continue;
        case RequestReader::Event::kComplete:
          return dispatch();
      }
    }
  }

  // The header is in: hold back the body's bytes from the budget, and tell a client that waits
  // for it to send the body. False when reading pauses or ends here.
  bool onHeader() {
    std::uint64_t body = reader_->Chunked() ? reader_->BodyLimit() : reader_->DeclaredBodySize();
    auto reserved = core_.Bodies().TryReserve(body);
    if (!reserved) {
      refuse(core_.BusyAnswer(reader_->Target()));
      return false;
    }
    body_ = std::move(*reserved);
    reading_body_ = true;
    armTimer(request_start_ + core_.Options().read_timeout);
    if (reader_->ExpectsContinue() && body > 0 && in_.empty()) {
      // Clients that ask first (curl does for large bodies) wait for this before sending.
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                        inSlots([self = this->shared_from_this()](ErrorCode ec, std::size_t) {
                          if (self->closed_ || !self->reading_) return;
                          if (ec) return self->closeSocket();
                          self->parse();
                        }));
      return false;
    }
    return true;
  }

  // A request that is not served: answer it and close, without reading what may follow.
  void refuse(Response answer) {
    reading_ = false;
    body_ = {};
    keep_alive_ = false;
    is_head_ = false;
    version_ = reader_->Version();
    write(std::move(answer));
  }

  void dispatch() {
    reading_ = false;  // the timer, still waiting, finds no read to cut off
    keep_alive_ = reader_->KeepAlive();
    version_ = reader_->Version();
    is_head_ = reader_->IsHead();
    Request req = reader_->Take();
    req.remote_addr = peer_.remote_addr;
    req.peer = peer_.credentials;
    req_ctx_ = core_.NewRequestContext();
    req.ctx = req_ctx_;

    const Lane lane = core_.LaneOf(req);
    if (lane == Lane::kInline) {
      Response res = core_.CallHandler(req);
      req_ctx_->Cancel();
      req_ctx_.reset();
      body_ = {};
      return write(std::move(res));
    }
    // A client that sent its request and closed before it was taken up (one that gave up while
    // this process was stalled, say) gets a request whose context has already ended, so a
    // handler that changes something can tell before it starts. Inline handlers change nothing
    // and end at once, so they go without this check's system call.
    if (peerGone()) req_ctx_->Cancel();
    std::string target = req.target;  // for the refusal's answer
    bool queued = core_.RunOnPool([self = this->shared_from_this(), req = std::move(req),
                                   body = std::move(body_)]() mutable {
      Response res = self->core_.CallHandler(req);
      req.ctx->Cancel();
      // The body may be large: free it, and its share of the budget, before the answer is sent.
      req = Request{};
      body = {};
      auto done = [self, res = std::move(res)]() mutable { self->onHandlerDone(std::move(res)); };
      asio::post(self->sock_.get_executor(), self->inSlots(std::move(done)));
    }, lane);
    if (!queued) {
      // Every worker of the lane is busy and enough requests wait already: say so at once.
      req_ctx_->Cancel();
      req_ctx_.reset();
      return write(core_.BusyAnswer(target));
    }
    // The handler's answer comes back through the strand, so it cannot overtake this.
    in_handler_ = true;
    watchPeer();
  }

  // Readable with nothing to read: the peer closed (or reset) the connection.
  bool peerGone() {
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // While the handler runs, notice the client going away: readable with nothing to read means
  // the peer closed (or reset) the connection. Bytes of a pipelined next request stop the watch.
  void watchPeer() {
    auto on_readable = [self = this->shared_from_this()](ErrorCode ec) {
      if (ec || !self->in_handler_ || self->closed_) return;
      char c;
      ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return self->watchPeer();
      }
      self->req_ctx_->Cancel();
    };
    sock_.async_wait(Socket::wait_read, inSlots(std::move(on_readable)));
  }

  void onHandlerDone(Response res) {
    in_handler_ = false;
    req_ctx_.reset();
    if (closed_ || core_.Closed()) return closeSocket();
    ErrorCode ec;
    sock_.cancel(ec);  // ends the peer watch
    write(std::move(res));
  }

  void write(Response res) {
    if (core_.Stopping() || base::EqualFoldAscii(res.headers.Get("Connection"), "close")) {
      keep_alive_ = false;
    }
    bool no_body = is_head_ || res.status / 100 == 1 || res.status == 204 || res.status == 304;
    try {
      if (no_body) {
        auto msg = std::make_shared<http::response<http::empty_body>>();
        fillHeader(*msg, res);
        if (!is_head_) {
          msg->content_length(boost::none);
        } else if (!res.headers.Has("Content-Length")) {
          msg->content_length(res.body.size());
        }
        sendMessage(std::move(msg));
      } else {
        auto msg = std::make_shared<http::response<http::string_body>>();
        fillHeader(*msg, res);
        msg->body() = std::move(res.body);
        msg->prepare_payload();
        sendMessage(std::move(msg));
      }
    } catch (const std::exception&) {
      closeSocket();  // a field Beast refused; nothing sensible can be sent any more
    }
  }

  template <class Msg>
  void fillHeader(Msg& msg, Response& res) {
    msg.version(version_ == 10 ? 10 : 11);
    msg.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) {
      if (name.empty() || hasCrLf(name) || hasCrLf(value)) continue;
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
  void sendMessage(std::shared_ptr<Msg> msg) {
    http::async_write(sock_, *msg,
                      inSlots([self = this->shared_from_this(), msg](ErrorCode ec, std::size_t) {
                        if (ec || self->closed_) return self->closeSocket();
                        if (!self->keep_alive_) return self->linger();
                        if (self->core_.Stopping()) return self->closeSocket();
                        if (!self->in_.empty()) return self->startRequest();  // pipelined
                        self->waitIdle();
                      }));
  }

  // Closing with unread input makes the kernel send a reset, which can destroy the answer in
  // flight; so half-close, drain briefly, then close.
  void linger() {
    ErrorCode ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait(inSlots([self = this->shared_from_this()](ErrorCode ec) {
      if (!ec) self->closeSocket();
    }));
    drain();
  }

  void drain() {
    sock_.async_read_some(asio::buffer(chunk_),
                          inSlots([self = this->shared_from_this()](ErrorCode ec, std::size_t) {
                            if (ec || self->closed_) return self->closeSocket();
                            self->drain();
                          }));
  }

  ServerCore& core_;
  Socket sock_;
  asio::steady_timer timer_;
  const PeerInfo peer_;
  std::string in_;  // bytes read and not yet parsed
  std::optional<RequestReader> reader_;
  BodyBudget::Reservation body_;
  base::ContextPtr req_ctx_;
  std::chrono::steady_clock::time_point request_start_;
  // Of the read or the limited idle wait under way, if any.
  std::chrono::steady_clock::time_point read_deadline_;
  std::uint64_t timer_round_ = 0;
  bool timer_waiting_ = false;  // a wait of the read timer is pending
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool is_head_ = false;
  bool reading_ = false;  // a request is being read: its header, or its body when reading_body_
  bool reading_body_ = false;
  bool idle_ = false;
  bool listed_idle_ = false;  // on the server's list of idle connections
  bool in_handler_ = false;
  bool closed_ = false;
  // The state of the session's own asynchronous operations; its first slots share the first
  // page with the fields above.
  HandlerSlots slots_;
  // Last, so that the fields above and a small request's bytes share the session's first page:
  // the rest of its pages are touched only by larger reads.
  std::array<char, 16 << 10> chunk_;
};

}  // namespace

// Out of memory (or of mappings) for a session, the connection is closed with `socket`.
void StartSession(ServerCore& core, boost::asio::ip::tcp::socket socket, PeerInfo peer) {
  try {
    std::allocate_shared<Session<Tcp>>(PageAllocator<Session<Tcp>>(), core, std::move(socket),
                                       std::move(peer))
        ->Start();
  } catch (const std::bad_alloc&) {
  }
}

void StartSession(ServerCore& core, boost::asio::local::stream_protocol::socket socket,
                  PeerInfo peer) {
  using UnixSession = Session<asio::local::stream_protocol>;
  try {
    std::allocate_shared<UnixSession>(PageAllocator<UnixSession>(), core, std::move(socket),
                                      std::move(peer))
        ->Start();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace net
