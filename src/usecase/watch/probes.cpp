#include "usecase/watch/probes.h"

#include <algorithm>
#include <atomic>

namespace usecase::watch {
namespace {

// A server name may give many addresses; a few are enough to tell a dead server.
constexpr std::size_t kMaxAddressesTried = 3;
// While probes wait for a thread, another thread joins the batch this often.
constexpr std::chrono::milliseconds kJoinEvery{1};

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

struct ProbePool::Batch {
  const base::ContextPtr& ctx;
  port::Reachability& reach;
  const std::vector<ProbeRequest>& requests;
  std::chrono::milliseconds timeout;
  std::vector<ProbeResult>& results;
  std::atomic<std::size_t> next{0};
};

ProbePool::ProbePool(std::size_t concurrency)
    : concurrency_(std::max<std::size_t>(concurrency, 1)) {}

ProbePool::~ProbePool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::vector<ProbeResult> ProbePool::Run(const base::ContextPtr& ctx, port::Reachability& reach,
                                        const std::vector<ProbeRequest>& requests,
                                        std::chrono::milliseconds timeout) {
  std::vector<ProbeResult> results(requests.size());
  if (requests.empty()) return results;
  Batch batch{ctx, reach, requests, timeout, results};
  std::unique_lock lock(mu_);
  while (threads_.size() < std::min(concurrency_, requests.size())) {
    threads_.emplace_back([this] { work(); });
  }
  batch_ = &batch;
  ++generation_;
  joined_ = left_ = 0;
  wake_.notify_one();
  // A thread leaves only once every probe has been taken, so all that joined having left is
  // the batch done.
  auto finished = [&] { return joined_ > 0 && left_ == joined_; };
  while (!finished()) {
    const bool waiting = batch.next.load() < requests.size();
    if (waiting && joined_ < threads_.size()) {
      if (!done_.wait_for(lock, kJoinEvery, finished) && batch.next.load() < requests.size()) {
        wake_.notify_one();
      }
    } else {
      done_.wait(lock, finished);
    }
  }
  batch_ = nullptr;
  return results;
}

void ProbePool::work() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    // A thread woken after its batch ended waits for the next one.
    wake_.wait(lock, [&] { return stop_ || (batch_ != nullptr && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    Batch& b = *batch_;
    ++joined_;
    lock.unlock();
    for (std::size_t i = b.next++; i < b.requests.size(); i = b.next++) {
      b.results[i] = probeOne(b.ctx, b.reach, b.requests[i], b.timeout);
    }
    lock.lock();
    if (++left_ == joined_) done_.notify_one();
  }
}

}  // namespace usecase::watch
