#include "net/server_core.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

namespace net {

namespace {

std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t ConnectionCap(std::size_t requested, std::size_t open_files) {
  // The two branches meet at twice the reserve of 128: a limit of 1024 leaves 896, 257 leaves 129,
  // 256 leaves 128 and 100 leaves 50. A limit of 0 or 1 still gives 1.
  std::size_t room = open_files > 2 * kReservedDescriptors
                         ? open_files - kReservedDescriptors
                         : std::max<std::size_t>(1, open_files / 2);
  return requested == 0 ? room : std::min(requested, room);
}

ServerCore::ServerCore(Service service, const ServerOptions& options)
    : service_(std::move(service)),
      opts_(options),
      pool_({.max_threads = options.max_workers,
             .max_queued = options.max_queued_requests,
             .idle_timeout = options.worker_idle_timeout,
             .on_quiet = options.on_quiet}),
      slow_pool_({.max_threads = options.max_slow_workers,
                  .max_queued = options.max_queued_slow_requests,
                  .idle_timeout = options.worker_idle_timeout,
                  .on_quiet = options.on_quiet}),
      bodies_(std::max(options.max_body_bytes_in_flight, options.max_body_bytes)),
      base_ctx_(base::Context::WithCancel(base::Context::Background())),
      max_connections_(ConnectionCap(options.max_connections, openFileLimit())) {}

ServerCore::Phase ServerCore::CurrentPhase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

bool ServerCore::Advance(Phase from, Phase to) {
  {
    std::lock_guard lock(mu_);
    // Fails when StopAt got in first, so a late start cannot undo a stop.
    if (phase_ != from) return false;
    phase_ = to;
  }
  cv_.notify_all();
  return true;
}

ServerCore::Phase ServerCore::StopAt(Phase to) {
  Phase before;
  {
    std::lock_guard lock(mu_);
    before = phase_;
    // Relies on the declaration order of Phase: asking for kShuttingDown after kClosed changes
    // nothing.
    if (phase_ < to) phase_ = to;
  }
  cv_.notify_all();
  return before;
}

void ServerCore::WaitUntilStopping() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return phase_ >= Phase::kShuttingDown; });
}

bool ServerCore::Register(Connection* c, std::weak_ptr<Connection> weak) {
  std::shared_ptr<Connection> evicted;
  bool admitted = true;
  {
    std::lock_guard lock(mu_);
    if (phase_ < Phase::kShuttingDown && connections_.size() >= max_connections_) {
      // Make room: the connection idle longest goes. One already on its way out (its strand
      // has not run its end yet) is skipped.
      while (!evicted && !idle_.empty()) {
        auto it = connections_.find(idle_.front());
        if (it == connections_.end()) {
          idle_.pop_front();
          continue;
        }
        park(it->second);
        evicted = it->second.weak.lock();
      }
      admitted = evicted != nullptr;
    }
    // Registered even when refused: its end unregisters it like any other.
    Entry& entry = connections_[c];
    entry.weak = std::move(weak);
    entry.idle = idle_.end();
    entry.parked.push_back(c);
    if (admitted) listIdle(entry);
    admitted = admitted && phase_ < Phase::kShuttingDown;
  }
  if (evicted) evicted->CloseIfIdle();
  return admitted;
}

void ServerCore::Unregister(Connection* c) {
  bool nudge = false;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(c);
    if (it != connections_.end()) {
      if (it->second.idle != idle_.end()) idle_.erase(it->second.idle);
      connections_.erase(it);
    }
    // Refused connections count as well. With a threshold of 256, the 256th end resets the count
    // and submits one empty task.
    if (opts_.on_quiet && ++closed_since_quiet_ >= opts_.quiet_after_closed_connections) {
      closed_since_quiet_ = 0;
      nudge = true;
    }
  }
  cv_.notify_all();
  // Work for the pool, so that on_quiet follows once things calm down.
  if (nudge) pool_.TrySubmit([] {});
}

void ServerCore::NoteIdle(Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it != connections_.end()) listIdle(it->second);
}

void ServerCore::NoteBusy(Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it != connections_.end()) park(it->second);
}

void ServerCore::listIdle(Entry& e) {
  if (e.idle == idle_.end()) {
    e.idle = e.parked.begin();
    idle_.splice(idle_.end(), e.parked, e.idle);
  } else {
    idle_.splice(idle_.end(), idle_, e.idle);  // idle anew: to the back
  }
}

void ServerCore::park(Entry& e) {
  if (e.idle == idle_.end()) return;
  e.parked.splice(e.parked.end(), idle_, e.idle);
  e.idle = idle_.end();
}

std::vector<std::shared_ptr<Connection>> ServerCore::LiveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  for (auto& [ptr, entry] : connections_) {
    // A session whose destructor has begun yields null here and is skipped; the others are kept
    // alive by the returned pointers.
    if (auto c = entry.weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

bool ServerCore::WaitForNoConnections(const base::ContextPtr& ctx) {
  // Connections notify as they end; the context is looked at between short waits, which keeps
  // callbacks on `this` out of a context that may outlive the server.
  std::unique_lock lock(mu_);
  while (!connections_.empty() && !ctx->Done()) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Read under the lock, so the answer is true if the last connection went just as the context
  // ended.
  return connections_.empty();
}

Response ServerCore::CallHandler(Request& req) {
  try {
    return service_.handler(req);
  } catch (...) {
    return Response::Text(500, "Internal Server Error");
  }
}

bool ServerCore::AcceptsPeer(const std::optional<PeerCredentials>& peer) const {
  if (!opts_.accept_peer) return true;
  if (!peer) return false;
  try {
    return opts_.accept_peer(*peer);
  } catch (...) {
    // A filter that throws refuses the peer.
    return false;
  }
}

Lane ServerCore::LaneOf(const Request& req) const {
  if (!service_.lane) return Lane::kWorkers;
  try {
    return service_.lane(req);
  } catch (...) {
    // Falling back to inline instead could let a blocking handler hold up an I/O thread.
    return Lane::kWorkers;
  }
}

Response ServerCore::BusyAnswer(std::string_view target) const {
  if (opts_.busy_answer) {
    try {
      return opts_.busy_answer(target);
    } catch (...) {
      // The plain answer below.
    }
  }
  Response res = Response::Text(503, std::string(StatusText(503)));
  res.headers.Set("Retry-After", "1");
  return res;
}

}  // namespace net
