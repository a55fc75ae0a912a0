#include "net/worker_pool.h"

#include <algorithm>

namespace net {

WorkerPool::WorkerPool(int max_threads) : max_(std::max(1, max_threads)) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ == 0 && static_cast<int>(threads_.size()) < max_ && !stopping_) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

}  // namespace net
