// Changes applied with confirmation through the real dispatcher and a real store, with
// in-process hosts whose answers about the change the test scripts: the apply carries its window
// to the host and the change waits; what the host then reports (still waiting, confirmed,
// reverted, a failed revert, nothing known, no answer) is brought into the store, a revert as a
// job, an audit entry, an event and "drift"; the other packet-filter jobs wait meanwhile; and a
// reverted access policy is left alone by the dispatcher's own re-applies until the operator
// applies it again.
#include "usecase/job/revert_watch.h"

#include <gtest/gtest.h>

#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/fake_nat_host.h"
#include "support/store_env.h"
#include "usecase/job/dispatcher.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/network/action_service.h"
#include "usecase/network/command_service.h"
#include "usecase/safeguard/pending_changes.h"

namespace usecase::job {
namespace {

using namespace std::chrono_literals;
using port::HostChangeOutcome;
using port::HostPendingChange;
using port::HostWaitingChange;

class RevertWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = "sstp_office", .Version = 1}));
    ASSERT_TRUE(s_.routes->Save(ctx_, {.ID = "sstp_office:route",
                                       .NodeID = "sstp_office",
                                       .RemoteSubnet = "10.10.0.0/24",
                                       .Version = 1}));
    ASSERT_TRUE(cmd_.Create(ctx_, {.NodeID = "sstp_office",
                                   .Name = "cam",
                                   .ExternalIP = "203.0.113.5",
                                   .ExternalPort = 8554,
                                   .DestinationIP = "10.10.0.5",
                                   .DestinationPort = 554,
                                   .Enabled = true}));
    Tick();
  }

  void Tick() { clock_->Set(clock_->Now().Add(1s)); }
  void Pass() {
    ASSERT_TRUE(dispatcher_.Pass(ctx_));
    Tick();
  }
  domain::Job Must(const base::Result<domain::Job>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    Tick();
    return r ? *r : domain::Job{};
  }
  std::optional<domain::PendingChange> Current() {
    std::optional<domain::PendingChange> out;
    EXPECT_TRUE(s_.store->View(ctx_, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(out, safeguard::currentChange(ctx_, tx));
      return base::Ok();
    }));
    return out;
  }
  std::optional<domain::ChangeRevert> LastRevert() {
    std::optional<domain::ChangeRevert> out;
    EXPECT_TRUE(s_.store->View(ctx_, [&](repository::Tx& tx) -> base::Status {
      if (auto r = tx.PendingChanges().LastRevert(ctx_)) out = *r;
      return base::Ok();
    }));
    return out;
  }
  std::vector<domain::Job> JobsOfType(std::string_view type) {
    std::vector<domain::Job> out;
    std::vector<domain::Job> all = *s_.jobs->List(ctx_);
    for (domain::Job& j : all) {
      if (j.JobType == type) out.push_back(std::move(j));
    }
    return out;
  }
  std::string RuleStatus() {
    const std::vector<domain::NATRule> rules = *s_.nat_rules->List(ctx_);
    return rules.front().VerificationStatus;
  }
  // A NAT apply with confirmation, run by the dispatcher: the change then waits on the host.
  domain::Job WaitingNATApply() {
    const domain::Job job = Must(act_.Apply(ctx_, "go", 60));
    Pass();
    host_->SetPendingChange({.Waiting = HostWaitingChange{
                                 .ChangeID = job.ID, .Kind = "nat", .RevertAt = testsupport::FakeRevertAt(60)}});
    return job;
  }
  static HostPendingChange Ended(const std::string& id, std::string outcome,
                                 std::string message = "") {
    return {.Last = HostChangeOutcome{.ChangeID = id,
                                      .Kind = "nat",
                                      .Outcome = std::move(outcome),
                                      .At = base::Time::FromUnix(1893456060),
                                      .Message = std::move(message)}};
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::FakeNATHost> nat_ = std::make_shared<testsupport::FakeNATHost>();
  nat::CommandService cmd_{s_.store, nat_, host_, clock_};
  nat::ActionService act_{s_.store, clock_};
  Dispatcher dispatcher_{s_.store, host_,  nat_, host_, 10s, clock_, log_.logger, [] {
                           return base::Result<base::Time>(base::Time::FromUnix(0));
                         },
                         host_};
};

TEST_F(RevertWatchTest, TheApplyCarriesItsWindowAndTheChangeWaitsUntilTheHostsTime) {
  // Without confirmation the apply carries none and leaves nothing waiting.
  Must(act_.Apply(ctx_, "plain"));
  Pass();
  ASSERT_EQ(nat_->Calls("apply-nat").size(), 1u);
  EXPECT_EQ(nat_->Calls("apply-nat")[0].ConfirmWithinSec, 0);
  EXPECT_FALSE(Current());

  const domain::Job job = Must(act_.Apply(ctx_, "go", 60));
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->Status, "queued");
  EXPECT_EQ(Current()->JobID, job.ID);
  EXPECT_EQ(Current()->Kind, "nat");
  Pass();
  ASSERT_EQ(nat_->Calls("apply-nat").size(), 2u);
  EXPECT_EQ(nat_->Calls("apply-nat")[1].ConfirmWithinSec, 60);
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->Status, "waiting");
  EXPECT_EQ(Current()->RevertAt, testsupport::FakeRevertAt(60));
  EXPECT_EQ(RuleStatus(), "applied");
}

TEST_F(RevertWatchTest, AnAgentThatDoesNotHoldTheChangeLeavesNothingWaiting) {
  nat_->IgnoreConfirmation(true);
  const domain::Job job = Must(act_.Apply(ctx_, "go", 60));
  Pass();
  EXPECT_EQ(s_.jobs->Get(ctx_, job.ID)->Status, "succeeded");
  EXPECT_FALSE(Current());
  EXPECT_NE(log_.Text().find("change applied without confirmation"), std::string::npos);
}

TEST_F(RevertWatchTest, OneChangeWaitsAtATimeAndEveryOtherActionIsRefused) {
  WaitingNATApply();
  network::ActionService access{s_.store, clock_};
  for (auto r : {act_.Apply(ctx_, "again", 60), act_.Apply(ctx_, "plain"),
                 act_.RollbackLast(ctx_, "back"), act_.Rollback(ctx_, "back", "/b"),
                 access.Apply(ctx_, "share", 60)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), safeguard::ErrChangeWaiting)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("waits for confirmation until 2030-01-01T00:01:00Z"),
              std::string::npos)
        << r.error().Text();
  }
  for (std::int64_t secs : {0, 29, 601}) {
    auto r = nat::ActionService(s_.store, clock_).Apply(ctx_, "bad", secs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), safeguard::ErrBadConfirmWindow)) << secs;
  }
}

TEST_F(RevertWatchTest, ARevertIsRecordedOnceAsAJobAnAuditEntryAndAnEvent) {
  const domain::Job job = WaitingNATApply();
  host_->SetPendingChange(Ended(job.ID, "reverted"));
  Pass();
  EXPECT_FALSE(Current());
  const auto reverts = JobsOfType("nat.revert");
  ASSERT_EQ(reverts.size(), 1u);
  EXPECT_EQ(reverts[0].Status, "succeeded");
  EXPECT_EQ(reverts[0].TargetType, "nat_ruleset");
  EXPECT_EQ(reverts[0].TargetID, job.ID);
  EXPECT_EQ(reverts[0].FinishedAt, base::Time::FromUnix(1893456060));
  EXPECT_EQ(RuleStatus(), "drift");
  const std::vector<domain::AuditLog> audit = *s_.audits->List(ctx_);
  auto entry = std::find_if(audit.begin(), audit.end(),
                            [](const domain::AuditLog& a) { return a.Action == "nat.revert"; });
  ASSERT_NE(entry, audit.end());
  EXPECT_EQ(entry->ObjectID, job.ID);
  EXPECT_EQ(entry->Reason, "not confirmed within 60 s");
  EXPECT_EQ(entry->Actor, "system");
  const std::vector<domain::SystemEvent> events = *s_.events->List(ctx_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, "change_reverted");
  EXPECT_EQ(events[0].Severity, "warning");
  ASSERT_TRUE(LastRevert());
  EXPECT_EQ(LastRevert()->JobID, reverts[0].ID);
  EXPECT_EQ(LastRevert()->RevertedJobID, job.ID);
  // The host keeps telling how the change ended; nothing is recorded twice.
  Pass();
  EXPECT_EQ(JobsOfType("nat.revert").size(), 1u);
  EXPECT_EQ(s_.events->List(ctx_)->size(), 1u);
  // And the next change may go ahead.
  EXPECT_TRUE(act_.Apply(ctx_, "next", 60));
}

TEST_F(RevertWatchTest, WhatTheHostSaysOfTheChangeDecidesWhatTheStoreKeeps) {
  struct Case {
    const char* name;
    bool job_failed;  // the apply's job failed (a call cut off, or refused before the load)
    std::function<HostPendingChange(const std::string& id)> host;
    bool host_down;
    const char* status_after;  // "" when the record goes
    int reverts;               // "nat.revert" jobs recorded
    const char* revert_status;
  } cases[] = {
      {"still waiting",
       false,
       [](const std::string& id) {
         return HostPendingChange{.Waiting = HostWaitingChange{
                                      .ChangeID = id, .RevertAt = testsupport::FakeRevertAt(60)}};
       },
       false, "waiting", 0, ""},
      {"no answer", false, [](const std::string&) { return HostPendingChange{}; }, true,
       "waiting", 0, ""},
      {"confirmed elsewhere", false, [](const std::string& id) { return Ended(id, "confirmed"); },
       false, "", 0, ""},
      {"revert failed",
       false,
       [](const std::string& id) { return Ended(id, "revert_failed", "xtables lock held"); },
       false, "", 1, "failed"},
      {"the host knows nothing of it", false,
       [](const std::string&) { return HostPendingChange{}; }, false, "", 0, ""},
      {"another change waits",
       false,
       [](const std::string&) {
         return HostPendingChange{.Waiting = HostWaitingChange{.ChangeID = "job_other"}};
       },
       false, "", 0, ""},
      {"failed job, held anyway",
       true,
       [](const std::string& id) {
         return HostPendingChange{.Waiting = HostWaitingChange{
                                      .ChangeID = id, .RevertAt = testsupport::FakeRevertAt(60)}};
       },
       false, "waiting", 0, ""},
      {"failed job, never loaded", true, [](const std::string&) { return HostPendingChange{}; },
       false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StoreEnv s;
    auto host = std::make_shared<testsupport::FakeHost>();
    RevertWatch watch(s.store, host, clock_, log_.logger);
    const std::string id = "job_1";
    ASSERT_TRUE(s.jobs->Save(ctx_, {.ID = id,
                                    .JobType = "nat.apply",
                                    .TargetType = "nat_ruleset",
                                    .Status = c.job_failed ? "failed" : "succeeded",
                                    .Version = 3}));
    ASSERT_TRUE(s.store->Update(ctx_, [&](repository::Tx& tx) {
      return tx.PendingChanges().SaveCurrent(
          ctx_, {.JobID = id,
                 .JobType = "nat.apply",
                 .Kind = "nat",
                 .Status = c.job_failed ? "queued" : "waiting",
                 .ConfirmWithinSec = 60,
                 .RevertAt = c.job_failed ? std::nullopt
                                          : std::optional(testsupport::FakeRevertAt(60))});
    }));
    host->SetPendingChange(c.host(id));
    host->SetDown(c.host_down);
    ASSERT_TRUE(watch.Check(ctx_));

    std::optional<domain::PendingChange> after;
    ASSERT_TRUE(s.store->View(ctx_, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(after, safeguard::currentChange(ctx_, tx));
      return base::Ok();
    }));
    EXPECT_EQ(after ? after->Status : "", c.status_after);
    if (after && after->Status == "waiting") {
      EXPECT_EQ(after->RevertAt, testsupport::FakeRevertAt(60));
    }
    int reverts = 0;
    const std::vector<domain::Job> all = *s.jobs->List(ctx_);
    for (const domain::Job& j : all) {
      if (j.JobType != "nat.revert") continue;
      ++reverts;
      EXPECT_EQ(j.Status, c.revert_status);
      if (j.Status == "failed") {
        EXPECT_EQ(j.ErrorCode, "nat_revert_failed");
        EXPECT_EQ(j.ErrorMessage, "xtables lock held");
      }
    }
    EXPECT_EQ(reverts, c.reverts);
  }
}

TEST_F(RevertWatchTest, AHostThatCannotBeAskedIsGivenUpOnLongAfterTheRevertTime) {
  const domain::Job job = WaitingNATApply();
  host_->SetDown(true);
  RevertWatch watch(s_.store, host_, clock_, log_.logger);
  clock_->Set(testsupport::FakeRevertAt(60).Add(kGiveUpAfter - 1s));
  ASSERT_TRUE(watch.Check(ctx_));
  EXPECT_TRUE(Current()) << "still within the grace";
  clock_->Set(testsupport::FakeRevertAt(60).Add(kGiveUpAfter));
  ASSERT_TRUE(watch.Check(ctx_));
  EXPECT_FALSE(Current());
  EXPECT_TRUE(JobsOfType("nat.revert").empty()) << "nothing is known of a revert";
  EXPECT_NE(log_.Text().find("gave up asking the agent"), std::string::npos);
  EXPECT_TRUE(act_.Apply(ctx_, "next")) << job.ID << " no longer blocks";
}

TEST_F(RevertWatchTest, APendingApplyIsNotAskedAbout) {
  Must(act_.Apply(ctx_, "go", 60));
  host_->SetDown(true);  // asking would fail and be logged
  RevertWatch watch(s_.store, host_, clock_, log_.logger);
  ASSERT_TRUE(watch.Check(ctx_));
  EXPECT_EQ(Current()->Status, "queued");
  EXPECT_EQ(log_.Text().find("cannot ask the agent"), std::string::npos) << log_.Text();
}

TEST_F(RevertWatchTest, OtherPacketFilterJobsWaitWhileTheChangeWaitsAndRunAfterItsConfirmation) {
  const domain::Job job = WaitingNATApply();
  // A re-apply the dispatcher queued by itself meanwhile.
  ASSERT_TRUE(s_.jobs->Save(ctx_, {.ID = "job_reapply",
                                   .JobType = "network.access.apply",
                                   .TargetType = "network_access",
                                   .TargetID = "lan0",
                                   .Status = "pending",
                                   .CreatedAt = clock_->Now(),
                                   .UpdatedAt = clock_->Now(),
                                   .Version = 1}));
  Pass();
  EXPECT_EQ(s_.jobs->Get(ctx_, "job_reapply")->Status, "pending");
  EXPECT_TRUE(host_->AccessApplies().empty());
  host_->SetPendingChange(Ended(job.ID, "confirmed"));
  Pass();
  EXPECT_FALSE(Current());
  EXPECT_EQ(s_.jobs->Get(ctx_, "job_reapply")->Status, "succeeded");
  EXPECT_TRUE(JobsOfType("nat.revert").empty());
}

TEST_F(RevertWatchTest, ARevertedAccessPolicyIsLeftAloneUntilTheOperatorAppliesItAgain) {
  network::CommandService policies{s_.store, clock_};
  network::ActionService access{s_.store, clock_};
  // Saved and applied with confirmation in one request: the dispatcher applies it once, with
  // the window, and never without.
  auto saved = policies.UpdatePolicy(ctx_, {.Version = 0,
                                            .Enabled = true,
                                            .InterfaceName = "lan0",
                                            .ApplyWithConfirmWithinSec = 45});
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(Current());
  Tick();
  Pass();
  ASSERT_EQ(host_->AccessApplies().size(), 1u);
  EXPECT_EQ(host_->AccessApplies()[0].second.ConfirmWithinSec, 45);
  const std::string job_id = Current()->JobID;
  EXPECT_EQ(Current()->Status, "waiting");

  HostPendingChange reverted = Ended(job_id, "reverted");
  reverted.Last->Kind = "network_access";
  host_->SetPendingChange(reverted);
  Pass();
  EXPECT_FALSE(Current());
  ASSERT_EQ(JobsOfType("network.access.revert").size(), 1u);
  EXPECT_EQ(JobsOfType("network.access.revert")[0].TargetType, "network_access");
  EXPECT_EQ(RuleStatus(), "pending_apply") << "an access revert marks no forward";
  ASSERT_TRUE(LastRevert());
  EXPECT_EQ(LastRevert()->HeldPolicyVersion, s_.policies->Get(ctx_)->Version);

  // A re-apply queued before the revert was recorded fails; the dispatcher queues none itself.
  ASSERT_TRUE(s_.jobs->Save(ctx_, {.ID = "job_auto",
                                   .JobType = "network.access.apply",
                                   .TargetType = "network_access",
                                   .Status = "pending",
                                   .CreatedAt = clock_->Now(),
                                   .UpdatedAt = clock_->Now(),
                                   .Version = 1}));
  AccessJobs jobs{s_.store, host_, host_, clock_, [] { return base::Result<base::Time>(base::Time::FromUnix(0)); }};
  ASSERT_TRUE(s_.store->Update(ctx_, [&](repository::Tx& tx) {
    return jobs.enqueueNetworkAccessApplyIfNeeded(
        ctx_, tx, {.ID = "job_node", .JobType = "node.restart", .TargetType = "node"});
  }));
  Pass();
  const domain::Job failed = *s_.jobs->Get(ctx_, "job_auto");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_NE(failed.ErrorMessage.find("the host reverted this access policy"), std::string::npos)
      << failed.ErrorMessage;
  EXPECT_EQ(host_->AccessApplies().size(), 1u);
  EXPECT_EQ(JobsOfType("network.access.apply").size(), 2u) << "no re-apply of its own";

  // The operator's apply puts it in force again.
  const domain::Job again = Must(access.Apply(ctx_, "once more"));
  Pass();
  EXPECT_EQ(s_.jobs->Get(ctx_, again.ID)->Status, "succeeded");
  EXPECT_EQ(host_->AccessApplies().size(), 2u);
  EXPECT_EQ(LastRevert()->HeldPolicyVersion, 0);
}

}  // namespace
}  // namespace usecase::job
