// LatestWorker: a thread of its own that carries out the latest thing asked of it. Each ask names
// a reason; asks that arrive while a run goes on fold into one more run, with the newest reason,
// so a burst of changes costs a run or two, not one each. Runs take a context that ends when
// Stop's context does. Ask and Stop are safe from any thread; Stop and the destructor wait for
// the thread to end.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"

namespace base {

class LatestWorker {
 public:
  // `run` is called on the worker's thread with the run's context and the reason.
  using Run = std::function<void(const ContextPtr& life, const std::string& reason)>;

  explicit LatestWorker(Run run);
  // Stop with an ended context: a run in progress is cancelled.
  ~LatestWorker();
  LatestWorker(const LatestWorker&) = delete;
  LatestWorker& operator=(const LatestWorker&) = delete;

  // Asks for a run with `reason` (trimmed; empty becomes "unspecified") and returns at once;
  // dropped once Stop has begun.
  void Ask(std::string_view reason);

  // Lets the run in progress and an asked one go on until `ctx` ends, cancels what is left then,
  // and ends the thread; returns once it has ended. Later asks are dropped.
  void Stop(const ContextPtr& ctx);

 private:
  void loop();

  const Run run_;
  const ContextPtr life_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace base
