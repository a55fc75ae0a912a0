// NAT jobs through the real dispatcher, a real store and an in-process NAT table: what apply and
// rollback send, how the stored rules are marked afterwards (and after which jobs only), and a
// forward moved to another port ending up as exactly one forward on the host.
#include "usecase/job/nat_jobs.h"

#include <gtest/gtest.h>

#include "usecase/nat/live_rules.h"
#include "support/fake_host.h"
#include "support/fake_nat_host.h"
#include "support/store_env.h"
#include "usecase/job/dispatcher.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"

namespace usecase::job {
namespace {

using namespace std::chrono_literals;

class NATJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = "sstp_office", .Version = 1}));
    ASSERT_TRUE(s_.routes->Save(ctx_, {.ID = "sstp_office:route",
                                       .NodeID = "sstp_office",
                                       .RemoteSubnet = "10.10.0.0/24",
                                       .Version = 1}));
  }

  // Runs one pass and moves the clock on.
  void Pass() {
    ASSERT_TRUE(dispatcher_.DispatchPending(ctx_));
    clock_->Set(clock_->Now().Add(1s));
  }
  // A command or action that must succeed; the clock moves on after it.
  domain::Job Must(const base::Result<domain::Job>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    clock_->Set(clock_->Now().Add(1s));
    return r ? *r : domain::Job{};
  }
  domain::Job JobOf(const std::string& id) { return *s_.jobs->Get(ctx_, id); }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    auto rules = s_.nat_rules->List(ctx_);
    EXPECT_TRUE(rules);
    if (rules) {
      for (const auto& r : *rules) out.push_back(r.VerificationStatus);
    }
    return out;
  }
  std::string Forward(std::int64_t port) {
    return Must(cmd_.Create(ctx_, {.NodeID = "sstp_office",
                                   .Name = "cam" + std::to_string(port),
                                   .ExternalIP = "203.0.113.5",
                                   .ExternalPort = port,
                                   .DestinationIP = "10.10.0.5",
                                   .DestinationPort = 554,
                                   .Enabled = true}))
        .TargetID;
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::FakeHost> nodes_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::FakeNATHost> nat_ = std::make_shared<testsupport::FakeNATHost>();
  nat::CommandService cmd_{s_.store, nat_, nodes_, clock_};
  nat::ActionService act_{s_.store, clock_};
  Dispatcher dispatcher_{s_.store, nodes_, nat_, nodes_, 10s, clock_, log_.logger};
};

TEST_F(NATJobsTest, ApplySendsTheDesiredRenderAndMarksEveryRuleApplied) {
  nat_->SetLiveRender("*nat\n:PREROUTING ACCEPT [0:0]\n-A POSTROUTING -j MASQUERADE\nCOMMIT");
  const std::string kept = Forward(8554);
  const std::string archived = Forward(8555);
  Must(cmd_.Archive(ctx_, archived, {.Version = 1}));
  const domain::Job job = Must(act_.Apply(ctx_, "go"));
  Pass();

  domain::Job done = JobOf(job.ID);
  EXPECT_EQ(done.Status, "succeeded") << done.ErrorMessage;
  EXPECT_EQ(done.Version, 3);
  auto applies = nat_->Calls("apply-nat");
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].RequestID, job.ID);
  EXPECT_EQ(applies[0].SnapshotID, job.ID);
  EXPECT_EQ(applies[0].ApplyMode, "iptables_restore");
  EXPECT_EQ(applies[0].Render,
            "*nat\n:PREROUTING ACCEPT [0:0]\n"
            "-A PREROUTING -p tcp -d 203.0.113.5 --dport 8554 -j DNAT --to-destination "
            "10.10.0.5:554\n"
            "-A POSTROUTING -j MASQUERADE\nCOMMIT");
  EXPECT_EQ(nat_->Calls("list-nat-rules").at(0).RequestID, "nat-desired-live");
  EXPECT_EQ(nat_->Calls("get-nat-state").at(0).RequestID, "nat-desired-render");
  // Archived rules are marked too; each save raised the version.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"applied", "applied"}));
  EXPECT_EQ(s_.nat_rules->Get(ctx_, kept)->Version, 2);
  EXPECT_EQ(s_.nat_rules->Get(ctx_, archived)->Version, 3);
  EXPECT_EQ(s_.nat_rules->Get(ctx_, kept)->UpdatedAt, *done.FinishedAt);
}

TEST_F(NATJobsTest, RollbackSendsTheBackupPathAndMarksDrift) {
  Forward(8554);
  Must(act_.Apply(ctx_, ""));
  Pass();
  Must(act_.Apply(ctx_, ""));  // backs up the first applied table
  Pass();
  struct Case {
    std::string target, sent;
  } cases[] = {{"latest", ""}, {"global", ""}, {" fake://nat-backup-1 ", "fake://nat-backup-1"}};
  for (const Case& c : cases) {
    Must(act_.Apply(ctx_, ""));
    Pass();
    const domain::Job job = Must(act_.Rollback(ctx_, "", c.target));
    Pass();
    EXPECT_EQ(JobOf(job.ID).Status, "succeeded") << JobOf(job.ID).ErrorMessage;
    EXPECT_EQ(nat_->Calls("rollback-nat").back().BackupPath, c.sent);
    EXPECT_EQ(nat_->Calls("rollback-nat").back().RequestID, job.ID);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"drift"}));
  }
}

TEST_F(NATJobsTest, FailuresAreTheJobsAndMarkNothing) {
  Forward(8554);
  nat_->FailWith("iptables-restore --test: exit status 2");
  const domain::Job apply = Must(act_.Apply(ctx_, ""));
  Pass();
  domain::Job failed = JobOf(apply.ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.ErrorCode, "nat_apply_failed");
  EXPECT_EQ(failed.ErrorMessage, "iptables-restore --test: exit status 2");
  nat_->FailWith(std::nullopt);
  const domain::Job rollback = Must(act_.RollbackLast(ctx_, ""));
  Pass();
  EXPECT_EQ(JobOf(rollback.ID).ErrorCode, "nat_rollback_failed");
  EXPECT_EQ(JobOf(rollback.ID).ErrorMessage, "no nat backup available");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"pending_apply"}));
}

// When the host refuses a line of the render, the job's error names the rule it came from.
TEST_F(NATJobsTest, AFailedLineIsTracedToItsRule) {
  nat_->SetLiveRender("*nat\n:PREROUTING ACCEPT [0:0]\n-A POSTROUTING -j MASQUERADE\nCOMMIT");
  const std::string forward = Forward(8554);
  // Lines of the render sent: *nat, the chain, the forward, the kept rule, COMMIT.
  const std::string managed =
      "-A PREROUTING -p tcp -d 203.0.113.5 --dport 8554 -j DNAT --to-destination 10.10.0.5:554";
  struct Case {
    std::int64_t line;
    std::string line_text, prefix;  // prefix: what the job's error begins with before the agent's
  } cases[] = {
      {3, managed, "port forward " + forward + " (cam8554): "},
      {4, "-A POSTROUTING -j MASQUERADE", "a rule kept from the host's nat table: "},
      {2, ":PREROUTING ACCEPT [0:0]", ""},
      {0, "", ""},
      {9, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string agent_error = "iptables-restore --test: exit status 2";
    if (c.line > 0) {
      agent_error = "iptables-restore --test: render line " + std::to_string(c.line) + " failed (" +
                    c.line_text + "): exit status 2";
    }
    nat_->FailApplyWith(agent_error);
    const domain::Job apply = Must(act_.Apply(ctx_, ""));
    Pass();
    EXPECT_EQ(JobOf(apply.ID).ErrorMessage, c.prefix + agent_error);
  }
}

// Only NAT jobs mark NAT rules: a network-access apply sends no NAT table, so rules still waiting
// for an apply must stay "pending_apply" whatever that job's outcome.
TEST_F(NATJobsTest, MarkingFollowsNATJobsOnly) {
  Forward(8554);
  NATJobs jobs(s_.store, nat_, clock_);
  for (const char* type : {"network.access.apply", "nat.create", "nat.flush", ""}) {
    ASSERT_TRUE(s_.store->Update(
        ctx_, [&](repository::Tx& tx) { return jobs.markNATApplySuccess(ctx_, tx, type); }));
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"pending_apply"})) << type;
  }
  domain::Job access{.ID = "job_1",
                     .JobType = "network.access.apply",
                     .TargetType = "network_access",
                     .TargetID = "eth1",
                     .Status = "pending",
                     .CreatedAt = clock_->Now(),
                     .UpdatedAt = clock_->Now(),
                     .Version = 1};
  ASSERT_TRUE(s_.jobs->Save(ctx_, access));
  Pass();
  EXPECT_NE(JobOf("job_1").Status, "pending");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"pending_apply"}));
}

// The road of a moved forward: create, apply, move to another port, apply. The host ends up with
// exactly one forward, on the new port.
TEST_F(NATJobsTest, AMovedForwardLeavesExactlyOneForward) {
  const std::string id = Forward(8554);
  Must(act_.Apply(ctx_, ""));
  Pass();
  auto live = usecase::nat::parseLiveNATRules(nat_->LiveRender());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].ExternalPort, 8554);

  Must(cmd_.Update(ctx_, id, {.Version = 2, .ExternalPort = 9554}));
  Must(act_.Apply(ctx_, ""));
  Pass();
  live = usecase::nat::parseLiveNATRules(nat_->LiveRender());
  ASSERT_EQ(live.size(), 1u) << nat_->LiveRender();
  EXPECT_EQ(live[0].ExternalPort, 9554);
  EXPECT_EQ(live[0].DestinationIP, "10.10.0.5");

  // Archiving it after it was applied removes it from the host as well.
  Must(cmd_.Archive(ctx_, id, {.Version = 4}));
  Must(act_.Apply(ctx_, ""));
  Pass();
  EXPECT_TRUE(usecase::nat::parseLiveNATRules(nat_->LiveRender()).empty()) << nat_->LiveRender();
}

}  // namespace
}  // namespace usecase::job
