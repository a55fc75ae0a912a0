#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelFromAnotherThreadWakesWaiterAndRunsCallbacks) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  ctx->OnCancel([&] { calls++; });
  // Would add 100 if it ran, so the count of 1 below shows both that the removal held and that the
  // other callback ran once.
  auto removed = ctx->OnCancel([&] { calls += 100; });
  ctx->RemoveCallback(removed);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_TRUE(ctx->WaitFor(5s));
  canceller.join();
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err().error(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  ctx->Cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  ctx->OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ChildrenEndWithParentButNotTheOtherWay) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  // An hour cannot pass during the test, so the grandchild can be done only through its parent's
  // cancel.
  auto grandchild = Context::WithTimeout(child, 1h);
  child->Cancel();
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  auto other = Context::WithCancel(parent);
  parent->Cancel();
  EXPECT_TRUE(other->Done());
  EXPECT_TRUE(Is(other->Err().error(), ErrCanceled));
}

TEST(ContextTest, DeadlineEndsContextWithDeadlineError) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err().error(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  // An already passed deadline ends the context at creation.
  auto past = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(ContextTest, ManyThreadsCancelAndRegisterSafely) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          ctx->OnCancel([&] { calls++; });
        } else {
          ctx->Cancel();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Threads 0, 2, 4 and 6 register and the other four cancel, in any order. A callback
    // registered before the end runs with the cancel, a later one at once, so the count is 4 for
    // every interleaving.
    EXPECT_EQ(calls.load(), 4);
  }
}

// A child sees its ancestors' texts, its own shadow theirs, and it still ends with its parent.
TEST(ContextTest, ValuesAreSeenByDescendantsAndShadowedByTheirOwn) {
  auto root = Context::WithCancel(Context::Background());
  auto asked = Context::WithValues(root, {{"actor", "alice"}, {"role", "viewer"}});
  auto deeper = Context::WithTimeout(asked, 1h);
  auto again = Context::WithValues(deeper, {{"actor", "watch"}});
  EXPECT_EQ(asked->Value("actor"), "alice");
  EXPECT_EQ(deeper->Value("role"), "viewer");
  EXPECT_EQ(again->Value("actor"), "watch");
  EXPECT_EQ(again->Value("role"), "viewer");
  EXPECT_EQ(root->Value("actor"), std::nullopt);
  EXPECT_EQ(Context::Background()->Value("actor"), std::nullopt);
  root->Cancel();
  EXPECT_TRUE(again->Done());
  EXPECT_TRUE(Is(again->Err().error(), ErrCanceled));
}

}  // namespace
}  // namespace base
