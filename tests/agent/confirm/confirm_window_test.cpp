// The confirmation window on its own, with a restore function of the test's and one second
// lasting a millisecond: a change nobody confirms is restored once its time has passed and not
// before, a confirmed one never is, a window built over a saved state resumes what it finds
// (firing at once when the time has passed), a failing restore is tried again and then recorded,
// and while a change waits nothing else may wait.
#include "agent/confirm/confirm_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;
using namespace protocol;

// The saved state, kept by the test across windows (a restart of the agent).
struct SavedState {
  std::mutex mu;
  std::optional<std::string> text;
  bool fail_saves = false;

  ConfirmWindow::Persist Persist() {
    return {.load = [this]() -> base::Result<std::optional<std::string>> {
              std::lock_guard lock(mu);
              return text;
            },
            .save = [this](std::string_view t) -> base::Status {
              std::lock_guard lock(mu);
              if (fail_saves) return base::Fail("disk full");
              text = std::string(t);
              return base::Ok();
            }};
  }
};

// What the restore function saw, and how many of its first calls fail.
struct Restores {
  std::mutex mu;
  std::vector<std::string> restored;  // "<change id>:<restore text>"
  int failures_left = 0;

  ConfirmWindow::Restore Fn() {
    return [this](const base::ContextPtr&, const ArmedChange& c) -> base::Status {
      std::lock_guard lock(mu);
      if (failures_left > 0) {
        --failures_left;
        return base::Fail("xtables lock held");
      }
      restored.push_back(c.change_id + ":" + c.restore_text);
      return base::Ok();
    };
  }
  std::vector<std::string> Done() {
    std::lock_guard lock(mu);
    return restored;
  }
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class ConfirmWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConfirmWindow> Window(std::chrono::milliseconds second = 1ms) {
    return std::make_unique<ConfirmWindow>(
        ConfirmWindow::Options{.persist = saved_.Persist(),
                               .second = second,
                               .retry_pauses = {1ms, 1ms}},
        restores_.Fn());
  }
  static ArmedChange Change(std::string id, std::string restore = "*nat\nCOMMIT\n") {
    return ArmedChange{.change_id = std::move(id),
                       .kind = std::string(kChangeNAT),
                       .backup_path = "/state/nat-backups/b.rules",
                       .restore_text = std::move(restore)};
  }
  static std::string Outcome(ConfirmWindow& w, const std::string& id) {
    auto o = w.ConfirmApply(base::Context::Background(), {.change_id = id});
    EXPECT_TRUE(o) << o.error().Text();
    return o ? o->outcome : "";
  }
  static PendingChangeResult Pending(ConfirmWindow& w) {
    return *w.GetPendingChange(base::Context::Background());
  }

  SavedState saved_;
  Restores restores_;
};

TEST_F(ConfirmWindowTest, AnUnconfirmedChangeIsRestoredOnceItsTimeHasPassed) {
  auto w = Window(10ms);  // 30 confirmation seconds: 300 ms
  const auto started = std::chrono::steady_clock::now();
  auto revert_at = w->Prepare(Change("job_1", "saved table"), 30);
  ASSERT_TRUE(revert_at) << revert_at.error().Text();
  w->Start("job_1");
  ASSERT_TRUE(Pending(*w).waiting);
  EXPECT_EQ(Pending(*w).waiting->revert_at, *revert_at);
  EXPECT_EQ(Pending(*w).waiting->state, "waiting");

  ASSERT_TRUE(eventually([&] { return !restores_.Done().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(restores_.Done(), std::vector<std::string>{"job_1:saved table"});
  const PendingChangeResult after = Pending(*w);
  EXPECT_FALSE(after.waiting);
  ASSERT_TRUE(after.last);
  EXPECT_EQ(after.last->outcome, "reverted");
  EXPECT_EQ(after.last->kind, "nat");
  // A confirmation that comes too late hears what happened instead.
  EXPECT_EQ(Outcome(*w, "job_1"), "reverted");
  // Nothing waits any more: another change may wait now.
  EXPECT_TRUE(w->RefuseWhileWaiting());
}

TEST_F(ConfirmWindowTest, AConfirmedChangeIsNeverRestored) {
  auto w = Window(1ms);
  ASSERT_TRUE(w->Prepare(Change("job_1"), 30));
  w->Start("job_1");
  EXPECT_EQ(Outcome(*w, "job_1"), "confirmed");
  std::this_thread::sleep_for(80ms);  // well past the 30 ms window
  EXPECT_TRUE(restores_.Done().empty());
  EXPECT_EQ(Pending(*w).last->outcome, "confirmed");
  // Asked again, the answer stays.
  EXPECT_EQ(Outcome(*w, "job_1"), "confirmed");
}

TEST_F(ConfirmWindowTest, OneChangeWaitsAtATime) {
  auto w = Window(1000ms);
  ASSERT_TRUE(w->Prepare(Change("job_1"), 30));
  w->Start("job_1");
  auto refused = w->RefuseWhileWaiting();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("change job_1 waits for confirmation until ", 0), 0u)
      << refused.error().Text();
  EXPECT_FALSE(w->Prepare(Change("job_2"), 30));
  // Confirming another change confirms nothing, and says what waits.
  EXPECT_EQ(Outcome(*w, "job_2"), "waiting");
  EXPECT_EQ(Pending(*w).waiting->change_id, "job_1");
  EXPECT_EQ(Outcome(*w, ""), "confirmed");  // an empty id confirms whatever waits
  EXPECT_TRUE(w->Prepare(Change("job_2"), 30));
}

TEST_F(ConfirmWindowTest, WindowsOutsideTheBoundsAreRefused) {
  auto w = Window();
  for (std::int64_t secs : {0, 29, 601, -30}) {
    auto r = w->Prepare(Change("job_1"), secs);
    ASSERT_FALSE(r) << secs;
    EXPECT_EQ(r.error().Text(), "confirm_within_sec must be between 30 and 600");
  }
  EXPECT_TRUE(w->Prepare(Change("job_1"), 600));
}

TEST_F(ConfirmWindowTest, AnAbandonedChangeIsForgottenAndAnUnstartedOneDoesNotFire) {
  auto w = Window(1ms);
  ASSERT_TRUE(w->Prepare(Change("job_1"), 30));
  std::this_thread::sleep_for(60ms);  // past its time, but its load has not finished
  EXPECT_TRUE(restores_.Done().empty());
  w->Abandon("job_1");
  EXPECT_FALSE(Pending(*w).waiting);
  EXPECT_TRUE(w->RefuseWhileWaiting());
  EXPECT_EQ(Outcome(*w, "job_1"), "unknown");
}

TEST_F(ConfirmWindowTest, ARestartedWindowFiresWhatWaitedAtItsTime) {
  {
    auto w = Window(10ms);
    ASSERT_TRUE(w->Prepare(Change("job_1", "before"), 30));
    w->Start("job_1");
  }  // the agent stops with the change waiting: nothing fires
  EXPECT_TRUE(restores_.Done().empty());
  auto w = Window(10ms);
  ASSERT_TRUE(Pending(*w).waiting);
  EXPECT_FALSE(w->RefuseWhileWaiting());
  ASSERT_TRUE(eventually([&] { return !restores_.Done().empty(); }));
  EXPECT_EQ(restores_.Done(), std::vector<std::string>{"job_1:before"});
  EXPECT_EQ(Pending(*w).last->outcome, "reverted");
}

TEST_F(ConfirmWindowTest, AWindowStartedAfterTheTimeFiresAtOnce) {
  // Recorded before its load, by an agent that stopped long ago.
  {
    auto w = Window(1000ms);
    ASSERT_TRUE(w->Prepare(Change("job_1"), 30));
  }
  ConfirmWindowState state;
  ASSERT_TRUE(base::json::DecodeInto(*saved_.text, state, base::json::Mode::kLenient));
  state.waiting->revert_at = "2001-01-01T00:00:00Z";
  saved_.text = base::json::Encode(state);
  const auto started = std::chrono::steady_clock::now();
  auto w = Window(1000ms);
  ASSERT_TRUE(eventually([&] { return !restores_.Done().empty(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(ConfirmWindowTest, AFailingRestoreIsTriedAgainThenRecordedAsFailed) {
  {
    restores_.failures_left = 1;
    auto w = Window(1ms);
    ASSERT_TRUE(w->Prepare(Change("job_1"), 30));
    w->Start("job_1");
    ASSERT_TRUE(eventually([&] { return Pending(*w).last.has_value(); }));
    EXPECT_EQ(Pending(*w).last->outcome, "reverted");
  }
  restores_.failures_left = 5;  // more than the two pauses allow
  auto w = Window(1ms);
  ASSERT_TRUE(w->Prepare(Change("job_2"), 30));
  w->Start("job_2");
  ASSERT_TRUE(eventually([&] { return Pending(*w).last->change_id == "job_2"; }));
  const ChangeOutcome last = *Pending(*w).last;
  EXPECT_EQ(last.outcome, "revert_failed");
  EXPECT_EQ(last.message, "xtables lock held");
  EXPECT_EQ(restores_.Done(), std::vector<std::string>{"job_1:*nat\nCOMMIT\n"});
}

TEST_F(ConfirmWindowTest, AChangeThatCannotBeSavedDoesNotWaitAndAnUnsavedConfirmationDoesNotCount) {
  auto w = Window(1000ms);
  saved_.fail_saves = true;
  auto r = w->Prepare(Change("job_1"), 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "save pending change: disk full");
  EXPECT_TRUE(w->RefuseWhileWaiting());

  saved_.fail_saves = false;
  ASSERT_TRUE(w->Prepare(Change("job_2"), 30));
  w->Start("job_2");
  saved_.fail_saves = true;
  auto confirmed = w->ConfirmApply(base::Context::Background(), {.change_id = "job_2"});
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(Pending(*w).waiting->change_id, "job_2");
}

TEST(ConfirmWindowIDTest, TheSnapshotIdTrimmedOrOneOfItsOwn) {
  const base::Time now = base::Time::FromUnixNano(1765707330042000000);
  EXPECT_EQ(ConfirmWindow::ChangeID(" job_7 ", now), "job_7");
  EXPECT_EQ(ConfirmWindow::ChangeID("", now), "change_1765707330042000000");
}

}  // namespace
}  // namespace agent
