/*
 * Runs stop, start and restart against a real store and checks what they leave behind: the desired
 * state in the service record, the runtime state, one job and one audit entry. No host takes part,
 * so the observed systemd state changes just where an action or the test itself writes it. Job and
 * audit ids are built from the clock's instant, so a test that runs several actions moves the
 * shared clock between them. Refused actions must leave no runtime state, job or audit entry.
 */
#include "usecase/node/action_service.h"

#include <gtest/gtest.h>

#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/node/command_service.h"
#include "usecase/node/query_service.h"

namespace usecase::node {
namespace {

using testsupport::TestNow;

class ActionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A node with a service record and no runtime state, and one without a service record.
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = "sstp_office", .Version = 1}));
    // Starts as running and enabled at version 1, so the first stop changes both fields and must
    // give version 2.
    ASSERT_TRUE(s_.services->Save(ctx_, {.ID = "sstp_office:service",
                                         .NodeID = "sstp_office",
                                         .SystemdUnitName = "sstpOffice.service",
                                         .DesiredState = "running",
                                         .StartupPolicy = "enabled",
                                         .Version = 1}));
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = "sstp_bare", .Version = 1}));
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  // Built from s_ and clock_, so it has to be declared after them: members are initialized in
  // order of declaration.
  ActionService svc_{s_.store, clock_};
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(ActionServiceTest, StopThenStartThenRestart) {
  auto stop = svc_.Stop(ctx_, "sstp_office");
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(stop->JobType, "node.stop");
  EXPECT_EQ(stop->TargetID, "sstp_office");
  // The id is "job_" and the clock in nanoseconds: 1718000000 seconds followed by 123456789.
  EXPECT_EQ(stop->ID, "job_1718000000123456789");
  auto service = s_.services->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(service->DesiredState, "stopped");
  EXPECT_EQ(service->StartupPolicy, "disabled");
  EXPECT_EQ(service->Version, 2);
  // SetUp stored no runtime state, so Stop had to create this record, hence version 1.
  auto runtime = s_.runtimes->GetByNode(ctx_, "sstp_office");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->ID, "sstp_office:runtime");
  EXPECT_EQ(runtime->SystemdState, "inactive");
  EXPECT_EQ(runtime->EffectiveStatus, "stopped");
  EXPECT_EQ(runtime->LastErrorCode, "admin_override_stopped");
  EXPECT_EQ(runtime->LastErrorMessage, "node stopped by administrator override");
  EXPECT_EQ(runtime->LastSeenAt, TestNow());
  EXPECT_EQ(runtime->Version, 1);

  // One second on, so that the new job gets another id and the LastSeenAt check below can tell a
  // kept time from a new one.
  clock_->Set(TestNow().Add(std::chrono::seconds(1)));
  ASSERT_TRUE(svc_.Start(ctx_, "sstp_office"));
  service = s_.services->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(service->DesiredState, "running");
  EXPECT_EQ(service->StartupPolicy, "enabled");
  runtime = s_.runtimes->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(runtime->SystemdState, "inactive");  // until the job has run
  EXPECT_EQ(runtime->EffectiveStatus, "pending_apply");
  EXPECT_EQ(runtime->LastErrorCode, "");
  EXPECT_EQ(runtime->LastErrorMessage, "start scheduled from panel");
  EXPECT_EQ(runtime->LastSeenAt, TestNow());  // an empty code is no observation

  // Stands in for a job that has run. Restart must then keep "active" and change the message
  // alone.
  runtime->SystemdState = "active";
  ASSERT_TRUE(s_.runtimes->Save(ctx_, *runtime));
  clock_->Set(TestNow().Add(std::chrono::seconds(2)));
  auto restart = svc_.Restart(ctx_, "sstp_office");
  ASSERT_TRUE(restart);
  runtime = s_.runtimes->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(runtime->SystemdState, "active");
  EXPECT_EQ(runtime->LastErrorMessage, "restart scheduled from panel");

  // Jobs and audit entries are listed newest first, so index 0 is the restart.
  auto jobs = s_.jobs->List(ctx_);
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].JobType, "node.restart");
  auto audits = s_.audits->List(ctx_);
  ASSERT_EQ(audits->size(), 3u);
  // substr(4) cuts "job_" off, leaving the digits that a job and its audit entry share.
  EXPECT_EQ((*audits)[0].ID, "audit_" + restart->ID.substr(4));
  EXPECT_EQ((*audits)[0].Action, "node.restart");
}

TEST_F(ActionServiceTest, ActionsNeedTheNodeAndItsService) {
  // One node exists without a service record, the other not at all. Both give the same error, so
  // callers cannot tell which was missing.
  for (std::string id : {"sstp_bare", "sstp_nowhere"}) {
    auto job = svc_.Start(ctx_, id);
    ASSERT_FALSE(job) << id;
    EXPECT_TRUE(base::Is(job.error(), repository::ErrNotFound)) << id;
    EXPECT_EQ(job.error().Text(), "repository: not found");
  }
  // The bare node does exist, so this shows that the action did not create runtime state before it
  // failed on the service.
  auto runtime = s_.runtimes->GetByNode(ctx_, "sstp_bare");
  EXPECT_TRUE(!runtime && base::Is(runtime.error(), repository::ErrNotFound));
  EXPECT_TRUE(s_.jobs->List(ctx_)->empty());
  EXPECT_TRUE(s_.audits->List(ctx_)->empty());
}

// A stopped node keeps reading "stopped" in its details until it is started again, whatever
// the dispatcher last wrote into the runtime state.
TEST_F(ActionServiceTest, StopIsShownAsTheAdministratorsStop) {
  // Reads the same store with no host, so the details rest on stored records alone.
  QueryService query(s_.store, nullptr, nullptr, clock_);
  ASSERT_TRUE(svc_.Stop(ctx_, "sstp_office"));
  auto runtime = *s_.runtimes->GetByNode(ctx_, "sstp_office");
  // Plays the dispatcher's write. The details must still say "stopped", so they cannot simply pass
  // on this field.
  runtime.EffectiveStatus = "inactive";
  ASSERT_TRUE(s_.runtimes->Save(ctx_, runtime));
  auto details = query.GetDetails(ctx_, "sstp_office");
  ASSERT_TRUE(details) << details.error().Text();
  // SetUp saved the node without a lifecycle status, so "disabled" follows from the stop.
  EXPECT_EQ(details->Node.LifecycleStatus, "disabled");
  EXPECT_EQ(details->HealthSummary.EffectiveStatus, "stopped");

  ASSERT_TRUE(svc_.Start(ctx_, "sstp_office"));
  details = query.GetDetails(ctx_, "sstp_office");
  EXPECT_EQ(details->HealthSummary.EffectiveStatus, "pending_apply");
}

}  // namespace
}  // namespace usecase::node
