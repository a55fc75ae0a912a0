#include "base/coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A run that stays open until the test lets it end.
class Gate {
 public:
  void Open() { open_.set_value(); }
  void Wait() { opened_.wait(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

// Callers that arrive while a run is going share the next one, and every answer comes from a run
// that started after its caller asked.
TEST(CoalescerTest, CallersShareTheNextRunNeverAnEarlierOne) {
  base::Coalescer<int> runs;
  std::atomic<int> started{0};
  Gate first_may_end;
  std::atomic<int> asked{0};
  auto compute = [&](const base::ContextPtr&) -> base::Result<int> {
    const int run = ++started;
    if (run == 1) {
      while (asked < 6) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // the last callers get into their wait
      first_may_end.Wait();
    }
    return run;
  };

  std::vector<std::thread> callers;
  std::vector<int> runs_before(7), answers(7);
  auto call = [&](int i) {
    runs_before[i] = started.load();
    ++asked;
    auto r = runs.Run(base::Context::Background(), compute);
    ASSERT_TRUE(r);
    answers[i] = **r;
  };
  callers.emplace_back(call, 0);
  while (started < 1) std::this_thread::sleep_for(1ms);
  --asked;  // the first caller is not one of the six that arrive during its run
  for (int i = 1; i < 7; ++i) callers.emplace_back(call, i);
  first_may_end.Open();
  for (auto& t : callers) t.join();

  EXPECT_EQ(answers[0], 1);
  for (int i = 1; i < 7; ++i) EXPECT_GT(answers[i], runs_before[i]) << "caller " << i;
  EXPECT_LE(started, 3) << "six callers arriving during one run share the runs after it";
}

// A failed run's error goes to its callers and is not kept: the next caller runs again.
TEST(CoalescerTest, ErrorsAreAnswersNotKept) {
  base::Coalescer<int> runs;
  int calls = 0;
  auto failing = [&](const base::ContextPtr&) -> base::Result<int> {
    ++calls;
    return base::Fail("agent down");
  };
  auto first = runs.Run(base::Context::Background(), failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "agent down");
  auto second = runs.Run(base::Context::Background(), [](const base::ContextPtr&) {
    return base::Result<int>(7);
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 7);
  EXPECT_EQ(calls, 1);
}

// When the caller that started a run leaves and the run fails for it, the callers sharing that
// run start another instead of taking the failure.
TEST(CoalescerTest, AStarterLeavingDoesNotFailTheOthers) {
  base::Coalescer<int> runs;
  Gate first_may_end;
  std::atomic<int> started{0}, waiting{0};
  auto compute = [&](const base::ContextPtr& ctx) -> base::Result<int> {
    const int run = ++started;
    if (run == 1) {
      while (waiting < 2) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      first_may_end.Wait();
      return run;
    }
    if (run == 2) return base::Fail(ctx->Err().error());  // its starter has gone
    return run;
  };
  std::thread first([&] { EXPECT_TRUE(runs.Run(base::Context::Background(), compute)); });
  while (started < 1) std::this_thread::sleep_for(1ms);

  auto a = base::Context::WithCancel(base::Context::Background());
  auto b = base::Context::WithCancel(base::Context::Background());
  std::vector<base::Result<std::shared_ptr<const int>>> got(2, base::Fail("none"));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      const base::ContextPtr& mine = i == 0 ? a : b;
      ++waiting;
      got[i] = runs.Run(mine, [&](const base::ContextPtr& ctx) -> base::Result<int> {
        if (started == 1) (ctx == a ? a : b)->Cancel();  // whichever starts the run leaves
        return compute(ctx);
      });
    });
  }
  first_may_end.Open();
  for (auto& t : callers) t.join();
  first.join();

  const int failed = (got[0] ? 0 : 1) + (got[1] ? 0 : 1);
  EXPECT_EQ(failed, 1) << "only the caller that left sees the failure";
  for (const auto& r : got) {
    if (r) {
      EXPECT_EQ(**r, 3);
    }
  }
  EXPECT_EQ(started, 3);
}

// A caller waiting for a run leaves when its own context ends; the run goes on for the others.
TEST(CoalescerTest, AWaiterLeavesWithItsContext) {
  base::Coalescer<int> runs;
  Gate may_end;
  std::atomic<bool> running{false};
  auto slow = [&](const base::ContextPtr&) -> base::Result<int> {
    running = true;
    may_end.Wait();
    return 1;
  };
  std::thread first([&] {
    auto r = runs.Run(base::Context::Background(), slow);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 1);
  });
  while (!running) std::this_thread::sleep_for(1ms);

  auto deadline = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto t0 = std::chrono::steady_clock::now();
  auto waited = runs.Run(deadline, slow);
  EXPECT_FALSE(waited);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  may_end.Open();
  first.join();
}

}  // namespace
