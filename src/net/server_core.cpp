#include "net/server_core.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace net {

ServerCore::ServerCore(Service service, const ServerOptions& options)
    : service_(std::move(service)),
      opts_(options),
      pool_({.max_threads = options.max_workers,
             .max_queued = options.max_queued_requests,
             .idle_timeout = options.worker_idle_timeout,
             .on_quiet = options.on_quiet}),
      bodies_(std::max(options.max_body_bytes_in_flight, options.max_body_bytes)),
      base_ctx_(base::Context::WithCancel(base::Context::Background())) {}

ServerCore::Phase ServerCore::CurrentPhase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

bool ServerCore::Advance(Phase from, Phase to) {
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  connections_.emplace(c, std::move(weak));
  return phase_ < Phase::kShuttingDown;
}

void ServerCore::Unregister(Connection* c) {
  {
    std::lock_guard lock(mu_);
    connections_.erase(c);
  }
  cv_.notify_all();
}

std::vector<std::shared_ptr<Connection>> ServerCore::LiveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  for (auto& [ptr, weak] : connections_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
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
    return false;
  }
}

bool ServerCore::ServesInline(const Request& req) const {
  if (!service_.serves_inline) return false;
  try {
    return service_.serves_inline(req);
  } catch (...) {
    return false;
  }
}

}  // namespace net
