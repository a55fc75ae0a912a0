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
