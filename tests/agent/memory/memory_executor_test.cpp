#include "agent/memory/memory_executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"

namespace agent {
namespace {

using namespace protocol;

class MemoryExecutorTest : public ::testing::Test {
 protected:
  // Shared by all calls of a test, including those from several threads in the last one; nothing
  // here cancels it.
  base::ContextPtr ctx_ = base::Context::Background();
  // The clock stands still, so backup times are predictable: 1773187200 is 2026-03-11T00:00:00Z,
  // and the 7 leaves no trace in that text.
  MemoryExecutor ex_{std::make_shared<base::FixedClock>(base::Time::FromUnix(1773187200, 7))};

  // Unwraps two layers, first the result and then the optional list, so it needs a call that
  // succeeded and a list that is present. The vector is returned by value: a list fetched earlier
  // does not follow later commands, which is why tests call this again after each change.
  std::vector<ManagedNode> Nodes() { return *ex_.ListNodes(ctx_).value(); }
};

TEST_F(MemoryExecutorTest, ListsTheNodesAskedForInIdOrder) {
  for (const char* code : {"c", "a", "b"}) {
    const std::string id = std::string("sstp_") + code;
    ASSERT_TRUE(ex_.CreateNode(
        ctx_, {.node_id = id, .unit_name = "sstp" + std::string(code) + ".service"}));
  }
  auto some = ex_.ListNodes(ctx_, {.node_ids = {"sstp_c", "sstp_x", "sstp_a", "sstp_c"}});
  ASSERT_TRUE(some);
  std::vector<std::string> ids;
  for (const ManagedNode& n : **some) ids.push_back(n.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sstp_a", "sstp_c"}));
  EXPECT_EQ(Nodes().size(), 3u);
}

TEST_F(MemoryExecutorTest, NodeLifecycle) {
  auto created = ex_.CreateNode(
      ctx_,
      {.node_id = "sstp_a", .unit_name = "sstpA.service", .route = {"10.1.0.0/24", "10.1.0.1"}});
  ASSERT_TRUE(created);
  EXPECT_EQ(base::json::Encode(*created),
            R"({"systemd_state":"active","ppp_interface":"ppp-sim","route_present_actual":true,)"
            R"("journal_excerpt":["create-node simulated successfully"]})");
  ASSERT_EQ(Nodes().size(), 1u);
  // The create call gave neither a user name nor a port, so "admin" and 443 are defaults filled in
  // by the executor.
  EXPECT_EQ(base::json::Encode(Nodes()[0]),
            R"({"node_id":"sstp_a","unit_name":"sstpA.service","username":"admin",)"
            R"("sstp_port":443,"systemd_state":"active","startup_policy":"enabled",)"
            R"("remote_subnet":"10.1.0.0/24","remote_gateway":"10.1.0.1",)"
            R"("ppp_interface":"ppp-sim","route_present_actual":true})");

  // The blanks around the action are ignored when it is matched, yet the journal line quotes it as
  // sent, hence the double space after the colon. Stopping also takes the route down, though the
  // node keeps its subnet.
  auto stopped = ex_.ControlNodeService(ctx_, {.node_id = "sstp_a", .action = " stop "});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->systemd_state, "inactive");
  EXPECT_FALSE(stopped->route_present_actual);
  EXPECT_EQ(stopped->journal_excerpt,
            (StringList{"simulated node service action executed:  stop "}));
  auto bad = ex_.ControlNodeService(ctx_, {.node_id = "sstp_a", .action = "reload"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported node service action: reload");
  EXPECT_EQ(Nodes()[0].systemd_state, "inactive");  // unchanged by the failure

  // The stored unit name wins over the "x" of the request, an omitted source is answered as
  // "journal", and a limit of 1 does not shorten the three simulated lines.
  auto logs = ex_.GetNodeLogs(ctx_, {.node_id = "sstp_a", .unit_name = "x", .limit = 1});
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->source, "journal");
  EXPECT_EQ(*logs->lines, (StringList{"simulated log line: unit=sstpA.service",
                                      "simulated log line: systemd_state=inactive",
                                      "simulated log line: route_present_actual=false"}));

  auto deleted = ex_.DeleteNode(ctx_, {.node_id = "sstp_a"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(base::json::Encode(*deleted),
            R"({"systemd_state":"inactive","route_present_actual":false,)"
            R"("journal_excerpt":["delete-node simulated successfully"]})");
  EXPECT_TRUE(Nodes().empty());
  EXPECT_TRUE(ex_.DeleteNode(ctx_, {.node_id = "sstp_a"}));  // deleting again is fine
}

// Reading or stopping an unknown node succeeds and leaves the list empty; starting one adds it.
// The order matters, since every check before the start relies on the node still being absent.
TEST_F(MemoryExecutorTest, UnknownNodesAnswerInactiveWithoutBeingCreated) {
  auto status = ex_.GetNodeStatus(ctx_, {.node_id = "sstp_x"});
  ASSERT_TRUE(status);
  EXPECT_EQ(base::json::Encode(*status),
            R"({"systemd_state":"inactive","route_present_actual":false})");
  auto stop = ex_.ControlNodeService(ctx_, {.node_id = "sstp_x", .action = "stop"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->systemd_state, "inactive");
  EXPECT_TRUE(Nodes().empty());
  // The requested source is echoed even for an unknown node, and the absence is told in a log line
  // instead of an error.
  auto logs = ex_.GetNodeLogs(ctx_, {.node_id = "sstp_x", .source = "file"});
  EXPECT_EQ(logs->source, "file");
  EXPECT_EQ(*logs->lines, (StringList{"node is not present in memory executor"}));
  // The start has only its own payload to build the node from, so the unit name comes from there,
  // while the interface stays empty, unlike after a create with a route.
  auto start = ex_.ControlNodeService(
      ctx_, {.node_id = "sstp_x", .unit_name = "sstpX.service", .action = "start"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->systemd_state, "active");
  EXPECT_FALSE(start->route_present_actual);  // no subnet known
  ASSERT_EQ(Nodes().size(), 1u);
  EXPECT_EQ(Nodes()[0].unit_name, "sstpX.service");
  EXPECT_EQ(Nodes()[0].ppp_interface, "");
}

TEST_F(MemoryExecutorTest, UpdateWithRenameMovesTheNode) {
  ASSERT_TRUE(ex_.CreateNode(ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service"}));
  // The old id is matched without its surrounding blanks. One node left afterwards proves that the
  // entry moved and was not copied.
  auto r = ex_.UpdateNode(ctx_, {.node_id = "sstp_b",
                                 .unit_name = "sstpB.service",
                                 .previous_node_id = " sstp_a ",
                                 .route = {"10.2.0.0/24", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->journal_excerpt, (StringList{"update-node simulated successfully"}));
  auto nodes = Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_id, "sstp_b");
  EXPECT_EQ(nodes[0].username, "admin");
  EXPECT_EQ(nodes[0].sstp_port, 443);
  // A subnet alone makes the route count as present; the gateway was left empty.
  EXPECT_TRUE(nodes[0].route_present_actual);
}

TEST_F(MemoryExecutorTest, NATApplyBackupAndRollback) {
  // Asking for a rollback before anything was replaced is an error of its own, distinct from
  // naming a path that does not exist.
  auto none = ex_.RollbackNAT(ctx_, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no nat backup available");

  const std::string first =
      "*nat\n-A PREROUTING -d 1.2.3.4 -p tcp --dport 8080 -j DNAT --to-destination 10.1.0.5:80\n"
      "-A PREROUTING -d 1.2.3.4 -p tcp --dport 443 -j DNAT --to-destination 10.1.0.6:443\nCOMMIT\n";
  // The table was empty until now, so no backup is made and the answer carries no backup_path. The
  // two leading blanks are dropped on storing, as the live render shows after the rollback below.
  auto a1 = ex_.ApplyNAT(ctx_, {.nat_rules_render = "  " + first});
  ASSERT_TRUE(a1);
  EXPECT_EQ(base::json::Encode(*a1), R"({"apply_result":"succeeded","rules_applied":2})");
  auto rules = *ex_.ListNATRules(ctx_).value();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].external_port, 443);
  // Ids follow the order of the lines in the text, while the list is sorted by external port: 443
  // comes first but stands on the second rule line.
  EXPECT_EQ(rules[0].id, "nat_live_2");

  // Backup 1 now holds the two-rule text. The new text has no rule lines, so it counts 0, but it
  // is not blank and is therefore backed up in its turn by the next apply.
  auto a2 = ex_.ApplyNAT(ctx_, {.nat_rules_render = "*nat\nCOMMIT"});
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->backup_path, "memory://nat-backup-1");
  EXPECT_EQ(a2->rules_applied, 0);
  EXPECT_TRUE(ex_.ListNATRules(ctx_).value()->empty());
  auto a3 = ex_.ApplyNAT(ctx_, {.nat_rules_render = ""});
  EXPECT_EQ(a3->backup_path, "memory://nat-backup-2");
  // With nothing new to save, the answer repeats the latest path, still number 2.
  auto a4 = ex_.ApplyNAT(ctx_, {.nat_rules_render = "x"});  // the empty table was not backed up
  EXPECT_EQ(a4->backup_path, "memory://nat-backup-2");

  // Restores an older backup than the latest one. The live text "x" it replaces is not saved, so
  // the count stays at two below.
  auto rb = ex_.RollbackNAT(ctx_, {.backup_path = "memory://nat-backup-1"});
  ASSERT_TRUE(rb);
  EXPECT_EQ(
      base::json::Encode(*rb),
      R"({"apply_result":"rolled_back","backup_path":"memory://nat-backup-1","rules_applied":2})");
  auto state = ex_.GetNATState(ctx_);
  EXPECT_EQ(state->live_render, base::TrimSpaceCopy(first));
  EXPECT_EQ(state->latest_backup_path, "memory://nat-backup-2");  // a rollback does not move it
  EXPECT_EQ(ex_.ListNATRules(ctx_).value()->size(), 2u);
  auto missing = ex_.RollbackNAT(ctx_, {.backup_path = "memory://nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "nat backup not found");

  auto backups = *ex_.ListNATBackups(ctx_).value();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].path, "memory://nat-backup-2");
  EXPECT_EQ(backups[0].created_at, "2026-03-11T00:00:00Z");
}

TEST(MemoryExecutorConfirmTest, AnUnconfirmedChangeIsRevertedInMemory) {
  using namespace std::chrono_literals;
  const base::ContextPtr ctx = base::Context::Background();
  MemoryExecutor ex(nullptr, 1ms);  // 30 confirmation seconds: 30 ms
  const std::string kept = "*nat\n-A PREROUTING -d 1.2.3.4 -p tcp --dport 80 -j DNAT "
                           "--to-destination 10.1.0.5:80\nCOMMIT";
  ASSERT_TRUE(ex.ApplyNAT(ctx, {.nat_rules_render = kept}));
  auto applied = ex.ApplyNAT(ctx, {.snapshot_before_id = "job_2",
                                   .nat_rules_render = "*nat\nCOMMIT",
                                   .confirm_within_sec = 30});
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(applied->revert_at.empty());
  EXPECT_TRUE(ex.ListNATRules(ctx).value()->empty());
  EXPECT_FALSE(ex.RollbackNAT(ctx, {}));
  EXPECT_FALSE(ex.ApplyNetworkAccess(ctx, {.enabled = false}));
  auto ended = [&] {
    for (int i = 0; i < 500; ++i) {
      auto p = ex.GetPendingChange(ctx);
      if (p->last) return p->last->outcome;
      std::this_thread::sleep_for(2ms);
    }
    return std::string("<still waiting>");
  };
  EXPECT_EQ(ended(), "reverted");
  EXPECT_EQ(ex.GetNATState(ctx)->live_render, kept);
  EXPECT_EQ(ex.ListNATRules(ctx).value()->size(), 1u);

  // An access point brought up with confirmation goes again, its interface without the subnet.
  ASSERT_TRUE(ex.ApplyNetworkAccess(ctx, {.enabled = true,
                                          .interface_name = "wlan0",
                                          .access_mode = "wifi_ap",
                                          .mode = "nat",
                                          .snapshot_before_id = "job_3",
                                          .confirm_within_sec = 30}));
  auto wlan0 = [&] { return ex.ListNetworkInterfaces(ctx).value()->at(1).ipv4_cidrs; };
  EXPECT_EQ(wlan0(), StringList{"10.77.0.1/24"});
  for (int i = 0; i < 500 && !wlan0().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(wlan0().empty());
  EXPECT_EQ(ex.GetPendingChange(ctx)->last->change_id, "job_3");
  EXPECT_EQ(ex.ListListeningPorts(ctx).value()->front(),
            (ListeningSocket{.protocol = "tcp", .address = "0.0.0.0", .port = 22}));
}

// Eleven applies give ten backups, because the first finds an empty table; identical text is saved
// again each time. As plain bytes the descending order is 9, 8, down to 2, then 10, then 1, so
// number 10 lands at index 8.
TEST_F(MemoryExecutorTest, BackupsListByPathDescendingBytewise) {
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(ex_.ApplyNAT(ctx_, {.nat_rules_render = "t"}));
  auto backups = *ex_.ListNATBackups(ctx_).value();
  ASSERT_EQ(backups.size(), 10u);
  EXPECT_EQ(backups[0].path, "memory://nat-backup-9");
  EXPECT_EQ(backups[8].path, "memory://nat-backup-10");
}

TEST_F(MemoryExecutorTest, NetworkAccessCountsAndFixedHostFacts) {
  struct Case {
    bool enabled;
    const char* iface;
    const char* mode;
    int subnets;
    // The counts fit four fixed rules for NAT plus three for each subnet, 4 + 3 * 2 = 10, and one
    // fixed rule for routed mode, 1 + 3 * 2 = 7. Being disabled or having a blank interface name
    // gives 0.
    std::int64_t rules;
  } cases[] = {
      {true, "eth0", "nat", 2, 10}, {true, "eth0", "NAT", 0, 4}, {true, "eth0", "routed", 2, 7},
      {false, "eth0", "nat", 2, 0}, {true, "  ", "nat", 2, 0},
  };
  for (const auto& c : cases) {
    ApplyNetworkAccessPayload p{.enabled = c.enabled,
                                .interface_name = c.iface,
                                .mode = c.mode,
                                .allowed_subnets = StringList(c.subnets, "10.9.0.0/24")};
    auto r = ex_.ApplyNetworkAccess(ctx_, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rules_applied, c.rules) << c.iface << " " << c.mode;
    // The subnet count and the interface name echo the request, even where no rule was applied and
    // where the name is only blanks.
    EXPECT_EQ(r->subnets_applied, c.subnets);
    EXPECT_EQ(r->interface_name, c.iface);
  }
  auto ifaces = *ex_.ListNetworkInterfaces(ctx_).value();
  ASSERT_EQ(ifaces.size(), 2u);
  EXPECT_EQ(base::json::Encode(ifaces[1]),
            R"({"name":"wlan0","display_name":"wlan0","physical":true,"wireless":true,)"
            R"("ap_capable":true,"oper_state":"down","carrier":false,"mtu":1500,)"
            R"("mac_address":"02:00:00:00:00:00"})");
  EXPECT_EQ(*ex_.ListDefaultRouteInterfaces(ctx_).value(), (StringList{"eth0"}));
  auto m = ex_.GetHostMetrics(ctx_);
  // The first 40 characters end right after the memory_used_bytes key, so its value and everything
  // later stay unpinned.
  EXPECT_EQ(base::json::Encode(*m).substr(0, 40), R"({"cpu_usage_pct":3.8,"memory_used_bytes")");
}

// Like a host, an access point apply gives its interface the access point's subnet, and any
// other apply stops the access point again.
TEST_F(MemoryExecutorTest, AccessPointInterfaceCarriesItsSubnet) {
  struct Case {
    const char* name;
    ApplyNetworkAccessPayload apply;
    const char* wlan0;  // the addresses of wlan0 afterwards
  } cases[] = {
      {"access point",
       {.enabled = true,
        .interface_name = "wlan0",
        .access_mode = "wifi_ap",
        .wifi_subnet = "10.88.0.1/24"},
       R"(["10.88.0.1/24"])"},
      {"default subnet",
       {.enabled = true, .interface_name = "wlan0", .access_mode = " WiFi_AP "},
       R"(["10.77.0.1/24"])"},
      {"wired mode stops it",
       {.enabled = true, .interface_name = "wlan0", .access_mode = "wired"},
       "none"},
      {"disabled", {.enabled = false, .interface_name = "wlan0", .access_mode = "wifi_ap"}, "none"},
  };
  // All cases run on one executor, so each starts from the state the previous one left: the second
  // replaces the first subnet with the default, and the third clears it. The mode is matched
  // without regard to case or outer blanks.
  for (const Case& c : cases) {
    ASSERT_TRUE(ex_.ApplyNetworkAccess(ctx_, c.apply)) << c.name;
    auto ifaces = *ex_.ListNetworkInterfaces(ctx_).value();
    ASSERT_EQ(ifaces.size(), 2u);
    EXPECT_EQ(ifaces[1].ipv4_cidrs.empty() ? "none" : base::json::Encode(ifaces[1].ipv4_cidrs),
              c.wlan0)
        << c.name;
    // The wired interface keeps its address through all of it.
    EXPECT_EQ(base::json::Encode(ifaces[0].ipv4_cidrs), R"(["10.0.0.38/24"])") << c.name;
  }
}

// Eight threads of 50 nodes each use ids from t * 100 + i, so thread 1 has 100 to 149 and no two
// collide: 400 nodes. Of the 400 NAT applies only the very first finds an empty table, which
// leaves 399 backups. A lost update or a repeated backup number would change these counts.
TEST_F(MemoryExecutorTest, ConcurrentCommandsKeepStateConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = "sstp_n" + std::to_string(t * 100 + i);
        // A failed assertion in here returns from the lambda and so ends this thread's loop only;
        // the totals below would then be off too.
        ASSERT_TRUE(ex_.CreateNode(ctx_, {.node_id = id, .unit_name = id + ".service"}));
        ASSERT_TRUE(ex_.ControlNodeService(ctx_, {.node_id = id, .action = "restart"}));
        ASSERT_TRUE(ex_.ApplyNAT(ctx_, {.nat_rules_render = id}));
      }
    });
  }
  // All writers must be finished before the counts are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Nodes().size(), 400u);
  EXPECT_EQ(ex_.ListNATBackups(ctx_).value()->size(), 399u);
}

}  // namespace
}  // namespace agent
