// WorkerPool: the threads that run request handlers, apart from the I/O threads, because handlers
// block (on the store, on the agent). Threads start on demand, at most `max_threads` of them, and
// each ends after `idle_timeout` without work. A task that finds every thread busy waits in order,
// with at most `max_queued` tasks waiting; TrySubmit refuses any task beyond that at once.
// When set, `on_quiet` runs on a pool thread once the pool has been without a running or waiting
// task for `quiet_after`, after it had work: once per busy spell, never beside a task it
// would delay (a task arriving meanwhile starts a thread of its own). The pool's threads end
// first, as if their idle time were up, and on_quiet runs on a new one: the C allocator keeps a
// cache of what each thread freed, some hundred KiB after a busy spell, scattered over the heap,
// and only the thread's end gives it back, so on_quiet could not. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace net {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  struct Options {
    int max_threads = 32;
    std::size_t max_queued = 64;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration quiet_after = std::chrono::seconds(1);
    std::function<void()> on_quiet;
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread; false when it would have to wait behind `max_queued` waiting
  // tasks, or the pool is stopped: `task` is then dropped unrun.
  bool TrySubmit(Task task);

  // Runs what is queued, then joins every thread. A task may call it (a handler that destroys
  // its own server): its own thread is then left to end by itself.
  void Stop();

  // Threads alive now, and tasks waiting for a thread (for tests and diagnostics).
  int Threads() const;
  std::size_t Waiting() const;

 private:
  void loop();
  // Joins the threads that ended for want of work; called without the lock held.
  void joinRetired();
  bool endIdleThreads(std::unique_lock<std::mutex>& lock);
  // Moves the calling thread from threads_ to retired_; with the lock held.
  void retireThisThread();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_cv_;  // a thread asked to end has woken; or the pool stops
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;    // threads running a task
  bool worked_ = false;     // a task ran since on_quiet last did
  bool watching_ = false;   // a thread waits to see the pool quiet
  std::size_t to_end_ = 0;  // idle threads asked to end because the pool went quiet
  bool stopping_ = false;
};

}  // namespace net
