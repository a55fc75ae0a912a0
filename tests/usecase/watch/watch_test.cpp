// The tunnel watch against an agent over its socket, on the memory executor and on the
// host-acting executor in a network namespace, with the real dispatcher running the restarts it
// queues and a driven clock (watch_fixture.h).
#include "usecase/watch/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "usecase/node/action_service.h"
#include "watch_fixture.h"

namespace usecase::watch {
namespace {

// A fault the watch sees, how it reads, and whether a restart heals it.
struct FaultCase {
  std::string name;
  std::string host;
  std::function<void(WatchFixture&, const std::string& id)> fail;  // null: failing from the start
  std::function<void(WatchFixture&, const std::string& id)> mend;  // null: a restart mends it
  std::string code;
};

TEST_P(WatchTest, SeesEachFaultRestartsAndSeesTheRecovery) {
  const std::vector<FaultCase> cases = {
      {"route removed", "127.0.0.1",
       [](WatchFixture& t, const std::string& id) { t.host->BreakRoute(t.Hosted(id)); }, nullptr,
       "route_missing"},
      {"server stopped", "127.0.0.1", [](WatchFixture& t, const std::string&) { t.tcp.Stop(); },
       [](WatchFixture& t, const std::string&) { t.tcp.Start(); }, "tcp_443_unreachable"},
      {"unresolvable host", "vpn.example.invalid", nullptr, nullptr, "dns_unresolved"},
  };
  StartWatch();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = AddNode("n" + std::to_string(next_subnet), c.host);
    Advance(300);  // the first check falls within one interval
    if (c.fail) {
      EXPECT_EQ(Runtime(id).EffectiveStatus, "healthy");
      EXPECT_EQ(View(id).FailuresInRow, 0);
      ASSERT_TRUE(Restarts(id).empty());
      c.fail(*this, id);
      Advance(300);
    }
    auto down = Events("node_down", id);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_NE(down[0].Message.find(c.code), std::string::npos) << down[0].Message;
    ASSERT_FALSE(Restarts(id).empty()) << capture.Text();
    const domain::Job restart = Restarts(id)[0];
    auto audits = env.audits->List(kBg);
    ASSERT_TRUE(audits);
    auto audit = std::find_if(audits->begin(), audits->end(), [&](const domain::AuditLog& a) {
      return a.ID == "audit_" + restart.ID.substr(4);
    });
    ASSERT_NE(audit, audits->end());
    EXPECT_TRUE(audit->Reason.starts_with("watch: " + c.code)) << audit->Reason;
    EXPECT_EQ(audit->Actor, "watch");
    ASSERT_TRUE(View(id).LastCheck.has_value());

    if (!c.fail) {  // never mended: the name stays unresolvable
      EXPECT_FALSE(Runtime(id).DNSResolves);
      EXPECT_EQ(View(id).LastCheck->DNSResolves, false);
      EXPECT_EQ(View(id).LastCheck->FailedCheck, c.code);
      EXPECT_GT(View(id).FailuresInRow, 0);
      continue;
    }
    if (c.mend) c.mend(*this, id);
    Advance(1200);
    domain::NodeRuntimeState rt = Runtime(id);
    EXPECT_EQ(rt.EffectiveStatus, "healthy");
    EXPECT_TRUE(rt.RoutePresentActual);
    EXPECT_TRUE(rt.TCP443Reachable);
    EXPECT_TRUE(rt.DNSResolves);
    EXPECT_EQ(rt.LastErrorCode, "");
    auto recovered = Events("node_recovered", id);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_NE(recovered[0].Message.find("down for"), std::string::npos);
    EXPECT_EQ(View(id).FailuresInRow, 0);
  }
}

TEST_P(WatchTest, StopsAfterTheLastAttemptUntilAnOperatorActs) {
  StartWatch();
  const std::string id = AddNode("stuck", "127.0.0.1", {}, 2);
  Advance(300);
  host->BreakUnit(Hosted(id));
  Advance(3600);
  EXPECT_EQ(Restarts().size(), 2u);
  EXPECT_EQ(watcher->RestartsQueued(),
            (std::map<std::string, std::uint64_t, std::less<>>{{id, 2}}));
  domain::NodeRuntimeState rt = Runtime(id);
  EXPECT_EQ(rt.EffectiveStatus, "error");
  EXPECT_EQ(rt.LastErrorCode, "restart_limit_reached");
  EXPECT_EQ(Events("restart_limit_reached").size(), 1u);
  domain::NodeWatchView view = View(id);
  EXPECT_TRUE(view.RestartLimitReached);
  EXPECT_EQ(view.RestartAttempts, 2);

  // The operator's restart starts a new episode.
  node::ActionService actions(env.store, clock);
  ASSERT_TRUE(actions.Restart(kBg, id));
  Dispatch();
  Advance(5);
  view = View(id);
  EXPECT_FALSE(view.RestartLimitReached);
  EXPECT_EQ(view.RestartAttempts, 0);
}

struct UplinkCase {
  std::string name;
  std::function<void(WatchFixture&)> cut, restore;
};

TEST_P(WatchTest, RestartsNothingWhileTheUplinkIsDownAndResumesAfter) {
  const std::vector<UplinkCase> cases = {
      {"no default route", [](WatchFixture& t) { t.host->SetUplinkDown(true); },
       [](WatchFixture& t) { t.host->SetUplinkDown(false); }},
      {"most servers unreachable", [](WatchFixture& t) { t.tcp.Stop(); },
       [](WatchFixture& t) { t.tcp.Start(); }},
  };
  StartWatch();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddNode("up" + std::to_string(i), "127.0.0.1"));
  Advance(300);
  for (const UplinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t downs = Events("uplink_down").size(), backs = Events("uplink_back").size();
    const std::size_t restarts = Restarts().size();
    c.cut(*this);
    // With the servers unreachable the fault is plain; with no default route, a node must fail.
    host->BreakRoute(Hosted(ids[0]));
    Advance(1200);
    EXPECT_EQ(Restarts().size(), restarts);
    EXPECT_EQ(Events("uplink_down").size(), downs + 1);
    c.restore(*this);
    Advance(1200);
    EXPECT_EQ(Events("uplink_back").size(), backs + 1);
    EXPECT_GT(Restarts().size(), restarts);
    for (const std::string& id : ids) EXPECT_EQ(Runtime(id).EffectiveStatus, "healthy") << id;
  }
}

TEST_F(WatchOnMemoryTest, RestartsManyFailedNodesAtTheConfiguredRateOldestFirst) {
  constexpr int kNodes = 500;
  StartWatch(30);
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) {
    ids.push_back(
        AddNode("many" + std::to_string(i), "127.0.0.1", {.dns = false, .tcp = false}, 3, false));
  }
  Dispatch();
  Advance(300, 10);
  for (const std::string& id : ids) host->BreakRoute(Hosted(id));
  const base::Time broken = now;
  Advance(300, 1, /*dispatch=*/false);

  std::vector<domain::Job> restarts = Restarts();
  ASSERT_GE(restarts.size(), 100u);  // about 30 a minute, slowed by up to a quarter
  ASSERT_LE(restarts.size(), 150u);
  for (std::size_t i = 0; i + 30 < restarts.size(); ++i) {
    EXPECT_GE(restarts[i + 30].CreatedAt.Sub(restarts[i].CreatedAt), std::chrono::seconds(60))
        << "31 restarts within a minute from restart " << i;
  }
  // Oldest failure first: the nodes seen down earlier are restarted earlier.
  std::map<std::string, base::Time> down_at;
  for (const auto& e : Events("node_down")) {
    if (e.CreatedAt >= broken) down_at.emplace(e.Title.substr(0, e.Title.find(' ')), e.CreatedAt);
  }
  for (std::size_t i = 1; i < restarts.size(); ++i) {
    EXPECT_LE(down_at[restarts[i - 1].TargetID], down_at[restarts[i].TargetID]) << i;
  }
  EXPECT_LE(watcher->LastPass().list_nodes_calls, 1u);
}

TEST_P(WatchTest, LeavesANodeTheOperatorStoppedDuringAnEpisode) {
  StartWatch();
  const std::string id = AddNode("stopped", "127.0.0.1");
  Advance(300);
  host->BreakUnit(Hosted(id));
  while (Restarts().empty()) Advance(5);
  node::ActionService actions(env.store, clock);
  ASSERT_TRUE(actions.Stop(kBg, id));
  Dispatch();
  const std::size_t restarts = Restarts().size();
  Advance(3600);
  EXPECT_EQ(Restarts().size(), restarts);
  domain::NodeRuntimeState rt = Runtime(id);
  EXPECT_EQ(rt.EffectiveStatus, "stopped");
  EXPECT_EQ(View(id).State, "paused");
}

TEST_F(WatchOnMemoryTest, LeavesARuntimeStateAJobChangedDuringThePass) {
  StartWatch();
  const std::string id = AddNode("raced", "127.0.0.1");
  Advance(300);
  host->BreakRoute(Hosted(id));
  // While the pass checks, a job records its own outcome on the same runtime state.
  reach->hook = [&] {
    domain::NodeRuntimeState rt = Runtime(id);
    rt.LastErrorMessage = "written by a job";
    rt.Version++;
    ASSERT_TRUE(env.runtimes->Save(kBg, rt));
  };
  while (reach->hook) Advance(5, 5, false);
  EXPECT_EQ(watcher->LastPass().dropped, 1u);
  EXPECT_EQ(Runtime(id).LastErrorMessage, "written by a job");
  EXPECT_TRUE(Restarts().empty());
  EXPECT_TRUE(Events("node_down").empty());

  // The next pass reads the new version and records its own view.
  Advance(5, 5, false);
  EXPECT_EQ(Runtime(id).LastErrorCode, "route_missing");
  EXPECT_EQ(Restarts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WatchTest,
                         ::testing::Values(HostKind::kMemory, HostKind::kNamespace), HostName);

}  // namespace
}  // namespace usecase::watch
