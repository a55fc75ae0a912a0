#include "usecase/watch/probes.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace usecase::watch {
namespace {

// A server name may give many addresses; a few are enough to tell a dead server.
constexpr std::size_t kMaxAddressesTried = 3;

ProbeResult probeOne(const base::ContextPtr& ctx, port::Reachability& reach,
                     const ProbeRequest& req, std::chrono::milliseconds timeout) {
  ProbeResult out;
  auto addresses = reach.Resolve(ctx, req.host);
  const bool resolved = addresses && !addresses->empty();
  if (req.dns) out.dns_ok = resolved;
  if (!req.tcp) return out;
  if (!resolved) {
    // Unreachable by name; with the DNS check on, that check already tells why.
    if (!req.dns) out.tcp_ok = false;
    return out;
  }
  out.tcp_ok = false;
  const std::size_t n = std::min(addresses->size(), kMaxAddressesTried);
  for (std::size_t i = 0; i < n && !ctx->Done(); ++i) {
    if (reach.Connect(ctx, (*addresses)[i], req.port, timeout)) {
      out.tcp_ok = true;
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<ProbeResult> runProbes(const base::ContextPtr& ctx, port::Reachability& reach,
                                   const std::vector<ProbeRequest>& requests,
                                   std::size_t concurrency, std::chrono::milliseconds timeout) {
  std::vector<ProbeResult> results(requests.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < requests.size(); i = next++) {
      results[i] = probeOne(ctx, reach, requests[i], timeout);
    }
  };
  const std::size_t threads = std::min(std::max<std::size_t>(concurrency, 1), requests.size());
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  return results;
}

}  // namespace usecase::watch
