// ServerCore: what a server's listeners and sessions share with its lifecycle: the options, the
// handler and the pool it runs on, the body budget, the registry of live connections, and the
// server's phase. It holds no Asio types. Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "net/body_budget.h"
#include "net/http.h"
#include "net/request_reader.h"
#include "net/server_options.h"
#include "net/worker_pool.h"

namespace net {

// A live connection as the server's lifecycle sees it. Both calls return at once; the work is
// done later on the connection's own strand.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection unless a request is being read, handled or answered.
  virtual void CloseIfIdle() = 0;
  // Closes the connection now and cancels the context of the request it is handling.
  virtual void ForceClose() = 0;
};

class ServerCore {
 public:
  enum class Phase { kNew, kListening, kServing, kShuttingDown, kClosed };

  ServerCore(Service service, const ServerOptions& options);

  const ServerOptions& Options() const { return opts_; }
  RequestLimits Limits() const {
    return {opts_.max_header_bytes, opts_.max_body_bytes, opts_.body_limit_of};
  }
  // The bytes of request bodies held at once, across connections.
  BodyBudget& Bodies() { return bodies_; }

  // The phase moves forward only. Advance moves it from `from` to `to` and says whether it did;
  // StopAt moves it to `to` unless it is there or beyond already, and gives the phase before.
  Phase CurrentPhase() const;
  bool Advance(Phase from, Phase to);
  Phase StopAt(Phase to);
  bool Stopping() const { return CurrentPhase() >= Phase::kShuttingDown; }
  bool Closed() const { return CurrentPhase() == Phase::kClosed; }
  // Blocks until the server is shutting down or closed.
  void WaitUntilStopping();

  // A new connection, counted as idle until NoteBusy; false when the server is stopping already,
  // or holds as many connections as it may and none of them is idle (the caller should close
  // it). At the cap, the connection idle longest is asked to close (Connection::CloseIfIdle).
  bool Register(Connection* c, std::weak_ptr<Connection> weak);
  void Unregister(Connection* c);
  // A connection starts waiting for its next request, or stops waiting (bytes of a request
  // came): idle ones are closed first when new connections need their room.
  void NoteIdle(Connection* c);
  void NoteBusy(Connection* c);
  std::size_t MaxConnections() const { return max_connections_; }
  std::vector<std::shared_ptr<Connection>> LiveConnections();
  // Waits until no connection is left or `ctx` ends; true when none is left.
  bool WaitForNoConnections(const base::ContextPtr& ctx);

  // Ends when the server is closed, or when the request's connection goes or its handler ends.
  base::ContextPtr NewRequestContext() { return base::Context::WithCancel(base_ctx_); }
  // Cancels every request context; used by Close.
  void CancelRequests() { base_ctx_->Cancel(); }

  // Runs the handler; an exception becomes a 500 answer.
  Response CallHandler(Request& req);
  // Whether a Unix-socket peer may be served: yes without a filter; no without credentials.
  bool AcceptsPeer(const std::optional<PeerCredentials>& peer) const;
  // Where the service runs `req`; the workers when it cannot tell.
  Lane LaneOf(const Request& req) const;
  // Queues `task` for a worker of the lane (the slow lane's own, or the others); false when too
  // many requests wait there already.
  bool RunOnPool(WorkerPool::Task task, Lane lane) {
    return (lane == Lane::kSlow ? slow_pool_ : pool_).TrySubmit(std::move(task));
  }
  // The answer to a request refused for load (see ServerOptions::busy_answer).
  Response BusyAnswer(std::string_view target) const;
  // Runs what the pools hold and joins their threads.
  void StopPool() {
    pool_.Stop();
    slow_pool_.Stop();
  }

 private:
  Service service_;
  const ServerOptions opts_;
  WorkerPool pool_;
  WorkerPool slow_pool_;
  BodyBudget bodies_;
  base::ContextPtr base_ctx_;

  const std::size_t max_connections_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kNew;
  // A connection's place on the idle list is made once, when it registers, and moved between
  // the list and the connection's own entry: a list node allocated afresh for each request
  // would land wherever the heap had room, and the nodes of the idle connections would hold
  // pages of it that have nothing else left on them.
  struct Entry {
    std::weak_ptr<Connection> weak;
    std::list<Connection*>::iterator idle;  // idle_.end() while busy
    std::list<Connection*> parked;          // holds the node while busy
  };
  // The connection goes to the back of the idle list, or off it; `mu_` held.
  void listIdle(Entry& e);
  void park(Entry& e);
  std::unordered_map<Connection*, Entry> connections_;
  std::list<Connection*> idle_;  // idle connections, longest idle first
  std::size_t closed_since_quiet_ = 0;
};

}  // namespace net
