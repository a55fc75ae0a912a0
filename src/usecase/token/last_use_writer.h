// Writes when each named API token was last used, off the request path and at most once a minute
// per token: a request notes the use and goes on, and one background thread (started with the
// first note) writes what was noted in one store transaction. A token revoked meanwhile is left
// alone. A failed write is dropped; the token's next use a minute later tries again.
// Note is safe to call from any thread and never blocks on the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "storage/repository/store.h"

namespace usecase::token {

class LastUseWriter {
 public:
  static constexpr std::chrono::minutes kInterval{1};

  explicit LastUseWriter(std::shared_ptr<repository::Store> store) : store_(std::move(store)) {}
  // Stop.
  ~LastUseWriter();
  LastUseWriter(const LastUseWriter&) = delete;
  LastUseWriter& operator=(const LastUseWriter&) = delete;

  // `name` was used at `at`; `stored` is the last use its record holds. A write is queued when
  // both that and the last write asked for the token are a minute or more before `at`.
  void Note(const std::string& name, base::Time at, std::optional<base::Time> stored);
  // Writes what is queued now, on the caller's thread.
  base::Status Flush(const base::ContextPtr& ctx);
  // Writes what is queued and ends the thread; later notes are dropped.
  void Stop();

 private:
  void run();
  base::Status write(const base::ContextPtr& ctx, const std::map<std::string, base::Time>& uses);

  const std::shared_ptr<repository::Store> store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, base::Time> queued_;
  std::map<std::string, base::Time> asked_;  // the use each token's last queued write carries
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace usecase::token
