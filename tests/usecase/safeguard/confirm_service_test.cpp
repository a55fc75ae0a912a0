// The operator's confirmation against a real store and an in-process host: what the pending
// change answer shows (the countdown in whole seconds, the last revert), and what a confirmation
// does in every state of the change: nothing waits, the apply has not reached the host, another
// change's id, the host confirming, the host having reverted already, the host not answering.
#include "usecase/safeguard/confirm_service.h"

#include <gtest/gtest.h>

#include "domain/actor.h"
#include "httpapi/api_services.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::safeguard {
namespace {

using namespace std::chrono_literals;

class ConfirmServiceTest : public ::testing::Test {
 protected:
  void Record(std::string status, std::optional<base::Time> revert_at) {
    ASSERT_TRUE(s_.store->Update(ctx_, [&](repository::Tx& tx) {
      return tx.PendingChanges().SaveCurrent(ctx_, {.JobID = "job_1",
                                                    .JobType = "nat.apply",
                                                    .Kind = "nat",
                                                    .Status = std::move(status),
                                                    .ConfirmWithinSec = 60,
                                                    .CreatedAt = clock_->Now(),
                                                    .RevertAt = revert_at});
    }));
  }
  bool Recorded() {
    bool found = false;
    EXPECT_TRUE(s_.store->View(ctx_, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(auto current, currentChange(ctx_, tx));
      found = current.has_value();
      return base::Ok();
    }));
    return found;
  }
  std::string RefusalOf(const std::string& job_id) {
    auto r = service_.Confirm(ctx_, job_id);
    EXPECT_FALSE(r);
    if (r) return "";
    EXPECT_TRUE(base::Is(r.error(), ErrNothingToConfirm)) << r.error().Text();
    return r.error().Text();
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::RecordingNotices> notices_ =
      std::make_shared<testsupport::RecordingNotices>();
  ConfirmService service_{s_.store, host_, clock_, notices_};
};

TEST_F(ConfirmServiceTest, ThePendingAnswerCountsDownInWholeSeconds) {
  auto empty = service_.Pending(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::Encode(*empty),
            R"({"change":null,"seconds_left":0,"last_revert":null,"now":")" +
                clock_->Now().Format() + R"("})");
  Record("queued", std::nullopt);
  EXPECT_EQ(service_.Pending(ctx_)->SecondsLeft, 0);
  Record("waiting", clock_->Now().Add(42500ms));
  EXPECT_EQ(service_.Pending(ctx_)->SecondsLeft, 43);
  clock_->Set(clock_->Now().Add(43s));
  EXPECT_EQ(service_.Pending(ctx_)->SecondsLeft, 0);
  ASSERT_TRUE(s_.store->Update(ctx_, [&](repository::Tx& tx) {
    return tx.PendingChanges().SaveLastRevert(
        ctx_, {.JobID = "job_9", .RevertedJobID = "job_0", .Kind = "nat", .Outcome = "reverted"});
  }));
  EXPECT_EQ(service_.Pending(ctx_)->LastRevert->JobID, "job_9");
}

TEST_F(ConfirmServiceTest, NothingToConfirm) {
  EXPECT_EQ(RefusalOf(""), "no change waits for confirmation: no change to confirm");
  Record("queued", std::nullopt);
  EXPECT_EQ(RefusalOf(""), "change job_1 has not reached the host yet: no change to confirm");
  Record("waiting", clock_->Now().Add(60s));
  EXPECT_EQ(RefusalOf("job_2"),
            "change job_2 does not wait for confirmation (job_1 does): no change to confirm");
  EXPECT_TRUE(host_->Confirms().empty()) << "the host is asked only about the change that waits";
}

TEST_F(ConfirmServiceTest, AConfirmationTheHostTakesEndsTheWait) {
  Record("waiting", clock_->Now().Add(60s));
  auto confirmed = service_.Confirm(domain::WithActor(ctx_, "alice"), "job_1");
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_EQ(confirmed->JobID, "job_1");
  EXPECT_EQ(confirmed->Kind, "nat");
  EXPECT_EQ(host_->Confirms(), std::vector<std::string>{"job_1"});
  EXPECT_FALSE(Recorded());
  const std::vector<domain::AuditLog> audit = *s_.audits->List(ctx_);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "system.confirm");
  EXPECT_EQ(audit[0].ObjectType, "nat_ruleset");
  EXPECT_EQ(audit[0].ObjectID, "job_1");
  EXPECT_EQ(audit[0].Actor, "alice") << "the confirmation is the caller's";
  EXPECT_EQ(notices_->JobsQueued(), 1) << "the held jobs may run now";
}

TEST_F(ConfirmServiceTest, TooLateTheHostHasRevertedAndTheWatchRecordsIt) {
  Record("waiting", clock_->Now().Add(60s));
  host_->SetConfirmOutcome("reverted");
  EXPECT_EQ(RefusalOf(""),
            "change job_1 was not confirmed in time: the host reverted it: no change to confirm");
  EXPECT_TRUE(Recorded()) << "the dispatcher records the revert";
  EXPECT_EQ(notices_->JobsQueued(), 1);
  EXPECT_TRUE(s_.audits->List(ctx_)->empty());
}

TEST_F(ConfirmServiceTest, AHostThatDoesNotAnswerLeavesTheChangeWaiting) {
  Record("waiting", clock_->Now().Add(60s));
  host_->SetDown(true);
  auto r = service_.Confirm(ctx_, "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrNothingToConfirm)) << r.error().Text();
  EXPECT_TRUE(Recorded());
  ConfirmService no_host(s_.store, nullptr, clock_);
  auto without = no_host.Confirm(ctx_, "");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Text(), "agent is not configured");
}

}  // namespace
}  // namespace usecase::safeguard
