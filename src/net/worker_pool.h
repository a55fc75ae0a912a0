// WorkerPool: the threads that run request handlers, apart from the I/O threads, because handlers
// block (on the store, on the agent). It starts threads on demand up to a maximum; tasks that
// find every thread busy wait in order. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace net {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);

  // Runs what is queued, then joins every thread. A task may call it (a handler that destroys
  // its own server): its own thread is then left to end by itself.
  void Stop();

 private:
  void Loop();

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace net
