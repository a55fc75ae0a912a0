#include "usecase/job/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "domain/values.h"
#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "telemetry/registry.h"
#include "usecase/job/node_render.h"
#include "usecase/job/query_service.h"

namespace usecase::job {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Base for the creation times; tests add seconds to it to put jobs in order. The clock stands one
// hour later, so a time stamped by the dispatcher can't be mistaken for a creation time.
const base::Time kT0 = base::Time::FromUnix(1718000000);

// The failed jobs the dispatcher told of, by type.
class HeardFailures final : public port::JobOutcomes {
 public:
  void JobFailed(const domain::Job& job) override {
    std::lock_guard lock(mu_);
    types_.push_back(job.JobType + "=" + job.Status);
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> types_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Dispatcher> NewDispatcher(std::chrono::milliseconds interval = 10s,
                                            bool with_agent = true) {
    return std::make_unique<Dispatcher>(store_.store, with_agent ? host_ : nullptr, host_, host_,
                                        interval, clock_, log_.logger, nullptr, nullptr, failures_);
  }

  // A node as the create command leaves it: the node and its four companion records.
  domain::Node SeedNode(const std::string& code, const std::string& unit, const std::string& subnet,
                        const std::string& gateway, bool with_service = true,
                        const std::string& id = "") {
    // The id is "sstp_" plus the code unless one is given: "office_main" gives "sstp_office_main",
    // while "legacy-7" is kept as it is.
    domain::Node n;
    n.ID = id.empty() ? "sstp_" + code : id;
    n.Code = code;
    n.DisplayName = code;
    n.Host = "vpn.example.net";
    n.SSTPPort = 443;
    n.Username = "admin";
    n.Password = "s3cret-pw";
    n.MonitorEnabled = true;
    n.Version = 1;
    // Checks here are EXPECT, not ASSERT, because ASSERT returns without a value and can't be used
    // in a function that returns one.
    EXPECT_TRUE(store_.nodes->Save(ctx_, n));
    if (with_service) {
      domain::NodeService s{
          .ID = n.ID + ":service", .NodeID = n.ID, .SystemdUnitName = unit, .Version = 1};
      EXPECT_TRUE(store_.services->Save(ctx_, s));
    }
    // An empty subnet leaves the node without a route record, just as with_service=false leaves it
    // without a service record.
    if (!subnet.empty()) {
      domain::NodeRoute r{.ID = n.ID + ":route",
                          .NodeID = n.ID,
                          .RemoteSubnet = subnet,
                          .RemoteGateway = gateway,
                          .Version = 1};
      EXPECT_TRUE(store_.routes->Save(ctx_, r));
    }
    // The values are chosen to be told apart from what a job writes: "ppp7" and "unknown" still
    // there after a pass mean the field was kept, and a version above 1 means the record was saved
    // again.
    domain::NodeRuntimeState rt{.ID = n.ID + ":runtime",
                                .NodeID = n.ID,
                                .SystemdState = "unknown",
                                .EffectiveStatus = "pending_apply",
                                .PPPInterface = "ppp7",
                                .LastErrorCode = "awaiting_apply",
                                .Version = 1};
    EXPECT_TRUE(store_.runtimes->Save(ctx_, rt));
    domain::MonitorPolicy mp{.ID = n.ID + ":monitor", .NodeID = n.ID, .Version = 1};
    EXPECT_TRUE(store_.monitors->Save(ctx_, mp));
    return n;
  }

  // The creation time feeds the id and also decides the order in which a pass takes the jobs. The
  // returned job is a copy from before the pass; use JobOf to see what became of it.
  domain::Job Queue(const std::string& type, const std::string& target, base::Time created,
                    const std::string& target_type = "node") {
    domain::Job j{.ID = domain::JobID(created),
                  .JobType = type,
                  .TargetType = target_type,
                  .TargetID = target,
                  .Status = "pending",
                  .CreatedAt = created,
                  .UpdatedAt = created,
                  .Version = 1};
    EXPECT_TRUE(store_.jobs->Save(ctx_, j));
    return j;
  }

  // Reads the job back from the store. A missing record fails the test but yields an empty job, so
  // the checks that follow still run instead of reading through an error result.
  domain::Job JobOf(const domain::Job& j) {
    auto got = store_.jobs->Get(ctx_, j.ID);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : domain::Job{};
  }

  // Looks up by node id, not by the record's own id, which has ":runtime" appended. A missing
  // record fails the test and yields an empty state.
  domain::NodeRuntimeState Runtime(const std::string& node_id) {
    auto got = store_.runtimes->GetByNode(ctx_, node_id);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : domain::NodeRuntimeState{};
  }

  testsupport::StoreEnv store_;
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kT0.Add(1h));
  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<HeardFailures> failures_ = std::make_shared<HeardFailures>();
};

TEST_F(DispatcherTest, CreateSucceedsAndMarksRuntimeHealthy) {
  domain::Node node =
      SeedNode("office_main", "sstpOfficeMain.service", "10.20.0.0/16", "10.20.0.1");
  domain::Job job = Queue("node.create", node.ID, kT0);

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  domain::Job done = JobOf(job);
  EXPECT_EQ(done.Status, "succeeded");
  // Version 1 is the queued job, 2 the save as "running" and 3 the save with the outcome.
  EXPECT_EQ(done.Version, 3);
  EXPECT_EQ(done.StartedAt, kT0.Add(1h));
  EXPECT_EQ(done.FinishedAt, kT0.Add(1h));
  EXPECT_EQ(done.UpdatedAt, kT0.Add(1h));
  EXPECT_EQ(done.ErrorCode, "");
  EXPECT_EQ(done.ErrorMessage, "");

  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Command, "create-node");
  EXPECT_EQ(calls[0].NodeID, "sstp_office_main");
  EXPECT_EQ(calls[0].UnitName, "sstpOfficeMain.service");
  // Only subnet and gateway are filled in, so the render must not depend on the route's id or
  // version. The expected text comes from renderUnit itself; the password check after it is what
  // pins part of the text independently.
  domain::NodeRoute route{.RemoteSubnet = "10.20.0.0/16", .RemoteGateway = "10.20.0.1"};
  EXPECT_EQ(calls[0].UnitRender, renderUnit(node, {}, route));
  EXPECT_NE(calls[0].UnitRender.find("--password s3cret-pw "), std::string::npos);
  EXPECT_EQ(calls[0].MonitorConfigRender,
            "node=sstp_office_main\nhost=vpn.example.net\nmonitor_enabled=true\n");
  EXPECT_EQ(calls[0].RemoteSubnet, "10.20.0.0/16");
  EXPECT_EQ(calls[0].RemoteGateway, "10.20.0.1");

  domain::NodeRuntimeState rt = Runtime(node.ID);
  EXPECT_EQ(rt.EffectiveStatus, "healthy");
  EXPECT_EQ(rt.SystemdState, "active");
  EXPECT_EQ(rt.PPPInterface, testsupport::FakeHost::kInterface);
  EXPECT_TRUE(rt.RoutePresentActual);
  EXPECT_EQ(rt.LastErrorCode, "");
  EXPECT_EQ(rt.LastSuccessAt, kT0.Add(1h));
  // The outcome is written in one save on top of the seeded version 1.
  EXPECT_EQ(rt.Version, 2);

  // The password has to be in the unit sent to the host, as checked above, but must not appear in
  // the log.
  EXPECT_EQ(log_.Text().find("s3cret-pw"), std::string::npos);
}

// A refusal by the host is the job's failure and not the pass's: DispatchPending still succeeds,
// and the text lands in both the job and the runtime state.
TEST_F(DispatcherTest, AgentFailureFailsJobAndMarksRuntimeError) {
  domain::Node node = SeedNode("branch", "sstpBranch.service", "10.30.0.0/16", "10.30.0.1");
  domain::Job job = Queue("node.create", node.ID, kT0);
  host_->FailWith("unit write refused");

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  domain::Job done = JobOf(job);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_EQ(done.Version, 3);
  // The code is the job type with dots turned into underscores and "_failed" added: "node.create"
  // becomes "node_create_failed".
  EXPECT_EQ(done.ErrorCode, "node_create_failed");
  EXPECT_EQ(done.ErrorMessage, "unit write refused");
  EXPECT_TRUE(done.StartedAt.has_value());
  EXPECT_TRUE(done.FinishedAt.has_value());

  domain::NodeRuntimeState rt = Runtime(node.ID);
  EXPECT_EQ(rt.EffectiveStatus, "error");
  // The runtime state carries a code of its own, unlike the job's, though both share the same
  // message.
  EXPECT_EQ(rt.LastErrorCode, "agent_apply_failed");
  EXPECT_EQ(rt.LastErrorMessage, done.ErrorMessage);
  EXPECT_EQ(rt.SystemdState, "unknown");  // kept
  EXPECT_EQ(rt.PPPInterface, "ppp7");     // kept
  // A failure must not stamp a success time; the seeded state had none.
  EXPECT_FALSE(rt.LastSuccessAt.has_value());
  EXPECT_EQ(rt.Version, 2);
}

TEST_F(DispatcherTest, CountsTheJobsItEndsByTypeAndStatus) {
  telemetry::Registry registry;
  auto dispatcher = NewDispatcher();
  dispatcher->Measure(registry);
  domain::Node a = SeedNode("a", "sstpA.service", "10.1.0.0/24", "");
  domain::Node b = SeedNode("b", "sstpB.service", "10.2.0.0/24", "");
  Queue("node.restart", a.ID, kT0);
  ASSERT_TRUE(dispatcher->DispatchPending(ctx_));
  host_->FailWith("refused");
  Queue("node.restart", b.ID, kT0.Add(1s));
  Queue("node.stop", b.ID, kT0.Add(2s));
  ASSERT_TRUE(dispatcher->DispatchPending(ctx_));
  std::string text;
  registry.WriteText(text);
  for (const char* line : {
           "vpndeck_jobs_total{type=\"node.restart\",status=\"succeeded\"} 1\n",
           "vpndeck_jobs_total{type=\"node.restart\",status=\"failed\"} 1\n",
           "vpndeck_jobs_total{type=\"node.stop\",status=\"failed\"} 1\n",
           "vpndeck_job_duration_seconds_count{type=\"node.restart\"} 2\n",
           "vpndeck_job_duration_seconds_count{type=\"node.stop\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// The host's error text is copied to the job and the runtime state, and may be logged, so the
// node's password has to be replaced before any of these. The words around it stay readable.
TEST_F(DispatcherTest, AgentErrorEchoingThePasswordIsRedacted) {
  domain::Node node = SeedNode("branch", "sstpBranch.service", "", "");
  domain::Job job = Queue("node.create", node.ID, kT0);
  host_->FailWith("bad line --password s3cret-pw");

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  domain::Job done = JobOf(job);
  EXPECT_EQ(done.ErrorMessage, "bad line --password [redacted]");
  EXPECT_EQ(Runtime(node.ID).LastErrorMessage.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(log_.Text().find("s3cret-pw"), std::string::npos);
}

// The line break would end the command line in the unit and turn the rest into a directive of its
// own. The job must therefore fail before the host is called, with a message that names the field
// but doesn't repeat its value.
TEST_F(DispatcherTest, UnsafeValueNeverReachesTheAgent) {
  domain::Node node = SeedNode("branch", "sstpBranch.service", "", "");
  node.Password = "x\nExecStartPre=/bin/rm";
  // Saving under the same id replaces the seeded node, so the dispatcher loads the changed
  // password.
  ASSERT_TRUE(store_.nodes->Save(ctx_, node));
  domain::Job job = Queue("node.update", node.ID, kT0);

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  domain::Job done = JobOf(job);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_EQ(done.ErrorCode, "node_update_failed");
  EXPECT_EQ(done.ErrorMessage,
            "node password is not a single word without quotes, backslashes or control "
            "characters");
  EXPECT_TRUE(host_->Calls().empty());
}

// A second, complete node is seeded so that a removal reaching too far would show.
TEST_F(DispatcherTest, DeleteRemovesEveryRecordOfTheNode) {
  domain::Node node = SeedNode("gone", "sstpGone.service", "10.40.0.0/16", "10.40.0.1");
  domain::Node other = SeedNode("kept", "sstpKept.service", "10.41.0.0/16", "10.41.0.1");
  domain::Job job = Queue("node.delete", node.ID, kT0);

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  // The job outlives its node: its record can still be read and carries the outcome.
  domain::Job done = JobOf(job);
  EXPECT_EQ(done.Status, "succeeded");
  EXPECT_EQ(done.Version, 3);
  ASSERT_EQ(host_->Calls().size(), 1u);
  EXPECT_EQ(host_->Calls()[0].Command, "delete-node");
  EXPECT_EQ(host_->Calls()[0].UnitName, "sstpGone.service");

  // Accepts only the not-found error, so a read that fails for another reason doesn't pass as a
  // removal. It is generic because each repository returns a different result type.
  auto not_found = [](const auto& r) { return !r && base::Is(r.error(), repository::ErrNotFound); };
  EXPECT_TRUE(not_found(store_.nodes->Get(ctx_, node.ID)));
  EXPECT_TRUE(not_found(store_.services->GetByNode(ctx_, node.ID)));
  EXPECT_TRUE(not_found(store_.routes->GetByNode(ctx_, node.ID)));
  EXPECT_TRUE(not_found(store_.runtimes->GetByNode(ctx_, node.ID)));
  EXPECT_TRUE(not_found(store_.monitors->GetByNode(ctx_, node.ID)));
  // The neighbour is untouched.
  EXPECT_TRUE(store_.nodes->Get(ctx_, other.ID));
  EXPECT_TRUE(store_.services->GetByNode(ctx_, other.ID));
  EXPECT_EQ(Runtime(other.ID).EffectiveStatus, "pending_apply");
}

// With no service record the unit name is built from the code: "branch_office" is split at the
// underscore, its words are capitalised and joined, and the result is "sstpBranchOffice.service".
TEST_F(DispatcherTest, ArchiveWithoutServiceUsesTheCodesUnitName) {
  domain::Node node = SeedNode("branch_office", "", "", "", /*withService=*/false);
  domain::Job job = Queue("node.archive", node.ID, kT0);

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  EXPECT_EQ(JobOf(job).Status, "succeeded");
  ASSERT_EQ(host_->Calls().size(), 1u);
  EXPECT_EQ(host_->Calls()[0].Command, "delete-node");
  EXPECT_EQ(host_->Calls()[0].UnitName, "sstpBranchOffice.service");
  // Archiving sends the same command as deleting but keeps the runtime state, which is now
  // "inactive".
  EXPECT_EQ(Runtime(node.ID).EffectiveStatus, "inactive");
}

// Three jobs one second apart, so the calls can be checked by position: start, stop, check.
TEST_F(DispatcherTest, ActionsAndChecks) {
  domain::Node node = SeedNode("edge", "sstpEdge.service", "", "");
  // A node whose id predates the "sstp_" form is sent under its unit's id.
  domain::Node legacy = SeedNode("old", "sstpBranchOffice.service", "", "", true, "legacy-7");
  domain::Job start = Queue("node.start", node.ID, kT0);
  domain::Job stop = Queue("node.stop", node.ID, kT0.Add(1s));
  domain::Job check = Queue("node.check", legacy.ID, kT0.Add(2s));
  host_->CheckAnswers({.SystemdState = "active", .PPPInterface = ""});

  auto d = NewDispatcher();
  ASSERT_TRUE(d->DispatchPending(ctx_));

  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Action, "start");
  EXPECT_EQ(calls[1].Action, "stop");
  EXPECT_EQ(calls[2].Command, "run-node-check");
  // The reverse of the unit name rule: "sstpBranchOffice.service" gives "sstp_branch_office". The
  // stored id "legacy-7" is not sent.
  EXPECT_EQ(calls[2].NodeID, "sstp_branch_office");
  EXPECT_EQ(JobOf(stop).Status, "succeeded");
  // Start and stop hit the same node, so the state left behind is that of the later job.
  EXPECT_EQ(Runtime(node.ID).EffectiveStatus, "stopped");
  // Active without the route: degraded; the answer had no interface, so the stored one stays.
  domain::NodeRuntimeState rt = Runtime("legacy-7");
  EXPECT_EQ(rt.EffectiveStatus, "degraded");
  EXPECT_EQ(rt.PPPInterface, "ppp7");
  EXPECT_EQ(JobOf(check).Version, 3);
  EXPECT_EQ(JobOf(start).Status, "succeeded");
}

TEST_F(DispatcherTest, UpdateSendsThePreviousIdentity) {
  domain::Node node = SeedNode("new_name", "sstpNewName.service", "10.50.0.0/16", "");
  // Queue has no parameters for the previous identity, so the job is saved a second time under the
  // same id with those fields set. It stays one job, as the two calls counted below show.
  domain::Job renamed = Queue("node.update", node.ID, kT0);
  // The previous id is normalised before it is sent: spaces are trimmed, the hyphen becomes an
  // underscore and the prefix is added, giving "sstp_old_name".
  renamed.PreviousTargetID = " old-name ";
  renamed.PreviousUnitName = "sstpOldName.service";
  ASSERT_TRUE(store_.jobs->Save(ctx_, renamed));
  Queue("node.update", node.ID, kT0.Add(1s));

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Command, "update-node");
  EXPECT_EQ(calls[0].NodeID, "sstp_new_name");
  EXPECT_EQ(calls[0].PreviousNodeID, "sstp_old_name");
  EXPECT_EQ(calls[0].PreviousUnitName, "sstpOldName.service");
  EXPECT_EQ(calls[0].UnitRender.find("ip route"), std::string::npos);  // no gateway
  // An update without a previous identity sends empty fields; neither the current name nor the
  // earlier job's values fill them.
  EXPECT_EQ(calls[1].PreviousNodeID, "");
  EXPECT_EQ(calls[1].PreviousUnitName, "");
}

TEST_F(DispatcherTest, OldestFirstWhateverTheStoreOrder) {
  SeedNode("a", "sstpA.service", "", "");
  SeedNode("b", "sstpB.service", "", "");
  SeedNode("c", "sstpC.service", "", "");
  // Ids sort against creation time, and the store lists newest first.
  domain::Job j3{.ID = "job_1",
                 .JobType = "node.check",
                 .TargetType = "node",
                 .TargetID = "sstp_c",
                 .Status = "pending",
                 .CreatedAt = kT0.Add(3s),
                 .Version = 1};
  // Both start as copies of j3 and then change id, target and creation time. By time the order is
  // job_3, job_2, job_1, the exact reverse of the ids.
  domain::Job j1 = j3, j2 = j3;
  j1.ID = "job_3";
  j1.TargetID = "sstp_a";
  j1.CreatedAt = kT0.Add(1s);
  j2.ID = "job_2";
  j2.TargetID = "sstp_b";
  j2.CreatedAt = kT0.Add(2s);
  // Saved in the order third, first, second, so the order of saving can't give the expected result
  // either.
  for (const auto& j : {j3, j1, j2}) ASSERT_TRUE(store_.jobs->Save(ctx_, j));

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].NodeID, "sstp_a");
  EXPECT_EQ(calls[1].NodeID, "sstp_b");
  EXPECT_EQ(calls[2].NodeID, "sstp_c");
}

// Back-to-back creates and updates of different nodes go to the agent together, so that one
// reload there serves them; a second change of a node already in the run, a rename or another
// kind of job waits for the run to end.
TEST_F(DispatcherTest, BackToBackNodeChangesGoTogether) {
  for (std::string code : {"a", "b", "c", "d"}) SeedNode(code, "sstp" + code + ".service", "", "");
  host_->Hold();
  std::vector<domain::Job> jobs = {
      Queue("node.create", "sstp_a", kT0),         Queue("node.update", "sstp_b", kT0.Add(1s)),
      Queue("node.update", "sstp_a", kT0.Add(2s)), Queue("node.update", "sstp_c", kT0.Add(3s)),
      Queue("node.start", "sstp_d", kT0.Add(4s)),  Queue("node.create", "sstp_d", kT0.Add(5s))};
  auto d = NewDispatcher();
  auto pass = std::async(std::launch::async, [&] { return d->DispatchPending(ctx_); });
  auto in_flight = [&](int n) {
    if (!testsupport::WaitUntil([&] { return host_->InFlight() == n; })) return false;
    std::this_thread::sleep_for(100ms);  // and no more come
    return host_->InFlight() == n;
  };
  EXPECT_TRUE(in_flight(2));  // a and b; a's update waits for its create
  host_->Release();
  ASSERT_TRUE(pass.get());
  EXPECT_EQ(host_->MaxInFlight(), 2);
  for (const domain::Job& j : jobs) EXPECT_EQ(JobOf(j).Status, "succeeded") << j.ID;

  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), jobs.size());
  std::vector<std::string> order;
  for (const auto& c : calls) order.push_back(c.Command + " " + c.NodeID);
  std::sort(order.begin(), order.begin() + 2);
  std::sort(order.begin() + 2, order.begin() + 4);
  EXPECT_EQ(order, (std::vector<std::string>{"create-node sstp_a", "update-node sstp_b",
                                             "update-node sstp_a", "update-node sstp_c",
                                             "control-node-service sstp_d", "create-node sstp_d"}));
}

TEST_F(DispatcherTest, JobsThatCannotRun) {
  SeedNode("edge", "sstpEdge.service", "", "");
  domain::Job reboot = Queue("node.reboot", "sstp_edge", kT0);
  domain::Job orphan = Queue("node.start", "sstp_missing", kT0.Add(1s));
  domain::Job backup = Queue("node.start", "sstp_edge", kT0.Add(2s), "backup");
  domain::Job nat = Queue("nat.apply", "global", kT0.Add(3s), "nat_ruleset");
  domain::Job nat_other = Queue("nat.flush", "global", kT0.Add(4s), "nat_ruleset");
  domain::Job access = Queue("network.access.reset", "eth1", kT0.Add(5s), "network_access");
  domain::Job running = Queue("node.start", "sstp_edge", kT0.Add(6s));
  running.Status = "running";
  ASSERT_TRUE(store_.jobs->Save(ctx_, running));

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  struct Want {
    domain::Job job;
    std::string status, code, message;
    std::int64_t version;
  };
  const Want wants[] = {
      {reboot, "failed", "node_reboot_failed", "unsupported job type: node.reboot", 3},
      {orphan, "failed", "node_start_failed", "repository: not found", 3},
      {backup, "pending", "", "", 1},
      {nat, "failed", "nat_apply_failed", "not scripted in this test", 3},
      {nat_other, "failed", "nat_flush_failed", "unsupported nat job type: nat.flush", 3},
      {access, "failed", "network_access_reset_failed",
       "unsupported network job type: network.access.reset", 3},
      {running, "running", "", "", 1},
  };
  for (const Want& w : wants) {
    domain::Job got = JobOf(w.job);
    EXPECT_EQ(got.Status, w.status) << w.job.JobType;
    EXPECT_EQ(got.ErrorCode, w.code) << w.job.JobType;
    EXPECT_EQ(got.ErrorMessage, w.message) << w.job.JobType;
    EXPECT_EQ(got.Version, w.version) << w.job.JobType;
  }
  EXPECT_TRUE(host_->Calls().empty());
  // Each failure is told once it is stored, in the order the jobs ran; nothing else is.
  EXPECT_EQ(failures_->Types(),
            (std::vector<std::string>{"node.reboot=failed", "node.start=failed", "nat.apply=failed",
                                      "nat.flush=failed", "network.access.reset=failed"}));
  // The unknown type is still a failure of that node; the missing node gets no orphan record.
  EXPECT_EQ(Runtime("sstp_edge").EffectiveStatus, "error");
  EXPECT_FALSE(store_.runtimes->GetByNode(ctx_, "sstp_missing"));
}

// If a job can't be saved as "running", its action must not be sent, or the host would act on a
// job that still looks pending. The pass stops there and doesn't go on to the second job.
TEST_F(DispatcherTest, StoreErrorEndsThePass) {
  SeedNode("edge", "sstpEdge.service", "", "");
  domain::Job first = Queue("node.start", "sstp_edge", kT0);
  domain::Job second = Queue("node.stop", "sstp_edge", kT0.Add(1s));
  // Writes are counted from zero from this call on, so the saves made while seeding don't count.
  store_.store->FailWriteAt(0);  // taking the first job
  auto st = NewDispatcher()->DispatchPending(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), testsupport::ErrInjected)) << st.error().Text();
  EXPECT_EQ(JobOf(first).Status, "pending");
  EXPECT_EQ(JobOf(second).Status, "pending");
  EXPECT_TRUE(host_->Calls().empty());
}

// The outcome of a job is one transaction: a write that fails in it leaves the node's records
// as they were. A failed removal after a delete is the job's own failure (recorded, records
// kept); any other failed write ends the pass with the job left "running".
TEST_F(DispatcherTest, AFailedOutcomeWriteLeavesTheNodesRecordsAsTheyWere) {
  // For a delete, the five record removals are writes 1 to 5 and the job's outcome is write 6. The
  // cases fail the first, a middle and the last removal, and then the outcome after all the
  // removals have succeeded.
  struct Case {
    std::string type;
    long fail_at;  // counted from the job's "running" save (write 0)
    std::string status;
    bool pass_fails;
  } cases[] = {
      {"node.create", 1, "running", true},  // the job's "succeeded"
      {"node.create", 2, "running", true},  // the runtime state
      {"node.delete", 1, "failed", false},  // the monitor policy's removal
      {"node.delete", 3, "failed", false},  // the service's removal
      {"node.delete", 5, "failed", false},  // the node's removal
      {"node.delete", 6, "running", true},  // the job's "succeeded"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " with write " + std::to_string(c.fail_at) + " failing");
    // Each case has a node of its own; the earlier cases' jobs are no longer pending.
    const std::string code = "edge" + std::to_string(&c - cases);
    domain::Node node = SeedNode(code, "sstp" + code + ".service",
                                 "10.6" + std::to_string(&c - cases) + ".0.0/16", "10.60.0.1");
    domain::Job job = Queue(c.type, node.ID, kT0.Add(std::chrono::seconds(&c - cases)));
    // Job and runtime entries are left out because a failed job is meant to change them.
    // Everything else must match, including the records of nodes from earlier cases.
    const auto records = [&] {
      auto all = store_.Dump();
      std::erase_if(all, [](const auto& kv) {
        return kv.first.starts_with("jobs/") || kv.first.find("runtime") != std::string::npos;
      });
      return all;
    };
    const auto before = records();
    // Armed after seeding and queueing, so that write 0 is the dispatcher's own first save.
    store_.store->FailWriteAt(c.fail_at);
    base::Status st = NewDispatcher()->DispatchPending(ctx_);
    // Turns the failure off again; otherwise it could hit the saves of the next case.
    store_.store->FailWriteAt(-1);
    EXPECT_EQ(st.has_value(), !c.pass_fails) << (st ? "" : st.error().Text());
    domain::Job got = JobOf(job);
    EXPECT_EQ(got.Status, c.status);
    if (c.status == "failed") {
      EXPECT_EQ(got.ErrorMessage, "injected store failure");
    }
    EXPECT_EQ(records(), before);
    // A recorded failure sets "error". When the pass ends instead, the seeded value must still be
    // there, even for the delete whose removals had all gone through before write 6 failed.
    EXPECT_EQ(Runtime(node.ID).EffectiveStatus, c.status == "failed" ? "error" : "pending_apply");
  }
}

// --- the loop ---

TEST_F(DispatcherTest, RunReturnsAtOnceWithoutAgent) {
  SeedNode("edge", "sstpEdge.service", "", "");
  domain::Job job = Queue("node.start", "sstp_edge", kT0);
  // The context can't be cancelled, so a Run that entered its loop would never come back here.
  EXPECT_TRUE(NewDispatcher(10s, /*withAgent=*/false)->Run(ctx_));
  EXPECT_EQ(JobOf(job).Status, "pending");
}

// The interval is 30 s and the whole exchange must finish within 5 s, so only Wake can explain the
// passes seen.
TEST_F(DispatcherTest, WakeStartsAPassPromptlyAndJobsNeverOverlap) {
  SeedNode("a", "sstpA.service", "", "");
  SeedNode("b", "sstpB.service", "", "");
  auto d = NewDispatcher(30s);
  auto ctx = base::Context::WithCancel(ctx_);
  // Declared after the dispatcher and the context, so it is destroyed first. A future from
  // std::async waits for its thread when destroyed, so the thread never outlives what it refers
  // to.
  auto run = std::async(std::launch::async, [&] { return d->Run(ctx); });

  // The first pass runs at once and finds nothing; the next tick is 30 s away.
  std::this_thread::sleep_for(100ms);
  // Held before the job is queued, so the job can't finish before the checks on its running state.
  host_->Hold();
  auto started = std::chrono::steady_clock::now();
  domain::Job first = Queue("node.start", "sstp_a", kT0);
  d->Wake();
  ASSERT_TRUE(WaitUntil([&] { return host_->InFlight() == 1; }));
  EXPECT_EQ(JobOf(first).Status, "running");

  // Wakes during a pass ask for one more pass; they never start a second one beside it.
  domain::Job second = Queue("node.start", "sstp_b", kT0.Add(1s));
  for (int i = 0; i < 5; ++i) d->Wake();
  std::this_thread::sleep_for(100ms);
  // The second job is pending and has been announced five times, yet it isn't sent while the first
  // is held.
  EXPECT_EQ(host_->Calls().size(), 1u);
  host_->Release();

  // No Wake follows the release: one asked for during the first pass has to be remembered and lead
  // to the next.
  ASSERT_TRUE(WaitUntil([&] { return JobOf(second).Status == "succeeded"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(JobOf(first).Status, "succeeded");
  // The highest number of calls at the same time over the whole test, which would also catch a
  // brief overlap between the checks.
  EXPECT_EQ(host_->MaxInFlight(), 1);

  ctx->Cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

TEST_F(DispatcherTest, TicksRunPassesWithoutWake) {
  SeedNode("a", "sstpA.service", "", "");
  auto d = NewDispatcher(200ms);
  auto ctx = base::Context::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&] { return d->Run(ctx); });
  // Gives the first pass time to find nothing, so the job is left for a tick, due about every 200
  // ms.
  std::this_thread::sleep_for(50ms);
  domain::Job job = Queue("node.start", "sstp_a", kT0);
  EXPECT_TRUE(WaitUntil([&] { return JobOf(job).Status == "succeeded"; }, 3000ms));
  ctx->Cancel();
  EXPECT_TRUE(run.get());
}

// The job is queued before Run starts, so the first pass takes it without a Wake and then blocks
// in the held host call. Cancelling has to break that wait too, as the host is released only after
// Run has returned.
TEST_F(DispatcherTest, RunStopsWhenContextEndsEvenMidJob) {
  SeedNode("a", "sstpA.service", "", "");
  domain::Job job = Queue("node.start", "sstp_a", kT0);
  host_->Hold();
  auto d = NewDispatcher(30s);
  auto ctx = base::Context::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&] { return d->Run(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return host_->InFlight() == 1; }));

  ctx->Cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get());  // the pass's error after the end is not surfaced
  host_->Release();
  // Its outcome could not be recorded: the job stays running and is never picked up again.
  EXPECT_EQ(JobOf(job).Status, "running");
}

// The context is never cancelled, so Run has to end by itself when its first pass meets the failed
// write. This is the opposite of an ended context, where the error is dropped.
TEST_F(DispatcherTest, RunReturnsThePassErrorWhileLive) {
  SeedNode("edge", "sstpEdge.service", "", "");
  Queue("node.start", "sstp_edge", kT0);
  store_.store->FailWriteAt(0);
  auto d = NewDispatcher(30s);
  auto ctx = base::Context::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&] { return d->Run(ctx); });
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "injected store failure");
}

TEST_F(DispatcherTest, QueryListsNewestFirstAndEmptyAsEmpty) {
  QueryService q(store_.store);
  auto empty = q.List(ctx_);
  // No jobs is a success with an empty list, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Queued at 0, 2 and 1 seconds, so neither the order of queueing nor its reverse matches the
  // expected 2, 1, 0. The target node doesn't exist, which the listing doesn't mind.
  Queue("node.start", "sstp_a", kT0);
  Queue("node.stop", "sstp_a", kT0.Add(2s));
  Queue("node.check", "sstp_a", kT0.Add(1s));
  auto jobs = q.List(ctx_);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].JobType, "node.stop");
  EXPECT_EQ((*jobs)[1].JobType, "node.check");
  EXPECT_EQ((*jobs)[2].JobType, "node.start");
}

}  // namespace
}  // namespace usecase::job
