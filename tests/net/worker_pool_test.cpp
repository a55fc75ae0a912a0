#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to ten seconds; conditions, not durations, are what the tests check.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(WorkerPoolTest, ThreadsAndWaitingTasksAreBounded) {
  WorkerPool pool({.max_threads = 2, .max_queued = 1, .idle_timeout = 30s});
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> started{0}, finished{0};
  auto blocker = [&] {
    ++started;
    gate->WaitFor(30s);
    ++finished;
  };
  ASSERT_TRUE(pool.TrySubmit(blocker));
  ASSERT_TRUE(pool.TrySubmit(blocker));
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  EXPECT_EQ(pool.Threads(), 2);

  EXPECT_TRUE(pool.TrySubmit(blocker));   // waits for a thread
  EXPECT_FALSE(pool.TrySubmit(blocker));  // one waiting is the bound
  EXPECT_EQ(pool.Waiting(), 1u);
  EXPECT_EQ(pool.Threads(), 2);
  EXPECT_EQ(started, 2);

  gate->Cancel();
  EXPECT_TRUE(eventually([&] { return finished == 3; }));
  EXPECT_EQ(pool.Threads(), 2);
}

TEST(WorkerPoolTest, ThreadsEndWhenIdleAndStartAgainOnDemand) {
  WorkerPool pool({.max_threads = 4, .max_queued = 8, .idle_timeout = 20ms});
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      ++started;
      gate->WaitFor(30s);
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 4; }));
  EXPECT_EQ(pool.Threads(), 4);
  gate->Cancel();
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));

  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// The quiet hook runs once the pool has been without work for a while after it had some: not
// before any work, not while a task runs however long, and once per busy spell.
TEST(WorkerPoolTest, QuietHookRunsOnceAfterEachBusySpell) {
  std::atomic<int> quiet{0};
  WorkerPool pool({.max_threads = 2,
                   .max_queued = 8,
                   .idle_timeout = 30s,
                   .quiet_after = 20ms,
                   .on_quiet = [&] { ++quiet; }});
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      ++started;
      gate->WaitFor(30s);
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  std::this_thread::sleep_for(200ms);  // ten quiet periods with both tasks running
  EXPECT_EQ(quiet, 0);
  gate->Cancel();
  EXPECT_TRUE(eventually([&] { return quiet == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet, 1);

  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return quiet == 2; }));
  EXPECT_TRUE(ran);
}

// What a worker thread keeps of its own (the C allocator's cache of blocks it freed) goes only
// when it ends: by the time the quiet hook runs, every thread that ran a task has ended, and
// the hook runs on one that ran none. New work starts threads again.
std::atomic<int> threads_ended{0};
// Counts the threads that used it as they end.
struct OnThreadEnd {
  bool used = false;
  ~OnThreadEnd() {
    if (used) ++threads_ended;
  }
};
thread_local OnThreadEnd on_end;

TEST(WorkerPoolTest, QuietSpellEndsTheThreadsBeforeTheHookRuns) {
  threads_ended = 0;
  std::atomic<int> ended_at_hook{-1}, threads_at_hook{-1}, tasks_at_hook{-1};
  WorkerPool* self = nullptr;
  WorkerPool pool({.max_threads = 4,
                   .max_queued = 8,
                   .idle_timeout = 30s,
                   .quiet_after = 20ms,
                   .on_quiet = [&] {
                     ended_at_hook = threads_ended.load();
                     threads_at_hook = self->Threads();
                     tasks_at_hook = on_end.used ? 1 : 0;
                   }});
  self = &pool;
  auto gate = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      on_end.used = true;
      ++started;
      gate->WaitFor(30s);
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 4; }));
  gate->Cancel();
  ASSERT_TRUE(eventually([&] { return ended_at_hook >= 0; }));
  EXPECT_EQ(ended_at_hook, 4);
  EXPECT_EQ(threads_at_hook, 1);  // the hook's own
  EXPECT_EQ(tasks_at_hook, 0);

  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
}

// Tasks that come while the pool ends its threads for a quiet spell are all run.
TEST(WorkerPoolTest, TasksArrivingAsThePoolGoesQuietAreNotLost) {
  std::atomic<int> quiet{0};
  WorkerPool pool({.max_threads = 3,
                   .max_queued = 64,
                   .idle_timeout = 30s,
                   .quiet_after = 1ms,
                   .on_quiet = [&] { ++quiet; }});
  std::atomic<int> ran{0};
  int wanted = 0, submitted = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 1 + round % 3; ++i, ++wanted) {
      if (pool.TrySubmit([&] { ++ran; })) ++submitted;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * (round % 7)));
  }
  EXPECT_TRUE(eventually([&] { return ran == submitted; }));
  EXPECT_EQ(submitted, wanted);  // never more at once than the queue holds
  EXPECT_GT(quiet, 0);
}

TEST(WorkerPoolTest, StopRunsWhatIsQueuedAndRefusesMore) {
  std::atomic<int> ran{0};
  WorkerPool pool({.max_threads = 1, .max_queued = 10, .idle_timeout = 30s});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  pool.Stop();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(pool.Threads(), 0);
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
}

}  // namespace
}  // namespace net
