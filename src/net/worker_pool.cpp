#include "net/worker_pool.h"

#include <algorithm>

namespace net {

WorkerPool::WorkerPool(Options options) : opts_(options) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(Task task) {
  joinRetired();
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  std::size_t max_threads = static_cast<std::size_t>(std::max(1, opts_.max_threads));
  // Tasks that a thread takes at once (an idle one or one that may still be started) do not
  // wait; only the rest counts against the queue's bound.
  std::size_t free_threads = idle_ + (max_threads - threads_.size());
  if (queue_.size() >= free_threads + opts_.max_queued) return false;
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && threads_.size() < max_threads) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  cv_.notify_all();
  ended_cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size() > idle_ ? queue_.size() - idle_ : 0;
}

void WorkerPool::joinRetired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  for (auto& t : retired) t.join();
}

// Asks every idle thread to end; `lock` is held throughout. True when the pool is still quiet once
// they have all woken.
bool WorkerPool::endIdleThreads(std::unique_lock<std::mutex>& lock) {
  watching_ = true;  // no other thread starts watching meanwhile
  to_end_ = idle_;
  cv_.notify_all();
  ended_cv_.wait(lock, [this] { return to_end_ == 0 || stopping_; });
  watching_ = false;
  to_end_ = 0;
  return queue_.empty() && busy_ == 0 && !stopping_;
}

void WorkerPool::retireThisThread() {
  auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  if (self != threads_.end()) {
    retired_.push_back(std::move(*self));
    threads_.erase(self);
  }
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      --busy_;
      worked_ = true;
      continue;
    }
    if (stopping_) return;
    const bool watch = opts_.on_quiet && worked_ && busy_ == 0 && !watching_;
    if (watch) {
      // The last task has ended: see whether the pool stays quiet.
      watching_ = true;
      ++idle_;
      bool quiet = cv_.wait_for(lock, opts_.quiet_after) == std::cv_status::timeout;
      --idle_;
      watching_ = false;
      if (quiet && queue_.empty() && busy_ == 0 && !stopping_) {
        worked_ = false;
        if (endIdleThreads(lock)) {
          // This thread ends as well, and one that has kept nothing runs on_quiet once every
          // thread that ended has given its cache back.
          retireThisThread();
          threads_.emplace_back([this] {
            joinRetired();
            opts_.on_quiet();
            loop();
          });
          return;
        }
      }
      continue;
    }
    ++idle_;
    bool timed_out = cv_.wait_for(lock, opts_.idle_timeout) == std::cv_status::timeout;
    --idle_;
    const bool asked_to_end = to_end_ > 0;
    if (asked_to_end) {
      --to_end_;
      ended_cv_.notify_all();
    }
    if ((timed_out || asked_to_end) && queue_.empty() && !stopping_) {
      // No work for a while, or the pool has gone quiet: hand this thread over to be joined.
      retireThisThread();
      return;
    }
  }
}

}  // namespace net
