// The DNS and TCP checks of one pass, run on a few threads of their own (never on the
// dispatcher's, never inside a store transaction), at most `concurrency` at a time, so that a
// pass over thousands of servers that time out takes seconds, not hours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "usecase/port/reachability.h"

namespace usecase::watch {

// What to check of one node's server. The TCP check connects to the first addresses the host
// resolves to; without DNS check a name that does not resolve fails the TCP check.
struct ProbeRequest {
  std::string host;
  std::int64_t port = 443;
  bool dns = false;
  bool tcp = false;
};

// Absent: the check did not run (its flag is off, or the name did not resolve).
struct ProbeResult {
  std::optional<bool> dns_ok;
  std::optional<bool> tcp_ok;
};

// Runs probes on `concurrency` threads of its own, started with the first batch and kept for
// the next ones (a pass every second would otherwise start them anew each time). One batch at a
// time: Run is called from the watch's pass thread only; the destructor waits for the threads.
// A batch starts on one thread, and one more joins every millisecond while probes are still
// waiting for a thread: probes that wait for the network soon have every thread, and a batch
// that answers at once (names in the resolver's cache) is not handed to threads that would
// only wake and queue for the next probe.
class ProbePool {
 public:
  explicit ProbePool(std::size_t concurrency);
  ~ProbePool();
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // The results of `requests`, in their order; each connect waits at most `timeout`.
  std::vector<ProbeResult> Run(const base::ContextPtr& ctx, port::Reachability& reach,
                               const std::vector<ProbeRequest>& requests,
                               std::chrono::milliseconds timeout);

 private:
  struct Batch;
  void work();

  const std::size_t concurrency_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  Batch* batch_ = nullptr;        // the batch being run, under mu_
  std::uint64_t generation_ = 0;  // moves on with every batch
  std::size_t joined_ = 0;        // threads that took up the current batch
  std::size_t left_ = 0;          // of them, those that found nothing more to take
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace usecase::watch
