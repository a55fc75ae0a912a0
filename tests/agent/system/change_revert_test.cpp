// Changes that wait for confirmation on the real packet filter, inside a network namespace of the
// test's own, with the host-acting executor as hostkeep builds it and one confirmation second
// lasting 20 ms: a NAT apply nobody confirms leaves the packet filter byte for byte as it was, a
// confirmed one stays past its time, an executor that stopped with a change waiting and was
// built again over the same state directory still reverts it, and access chains applied into a
// fresh namespace revert to no managed chain at all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/system/host_fixture.h"
#include "agent/system/system_executor.h"

namespace agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kSecond = 20ms;  // 30 confirmation seconds: 600 ms

// The host's own nat table before any change: a masquerade and a forward of its own.
const char* const kHostNAT =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    ":POSTROUTING ACCEPT [0:0]\n"
    "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 2222 -j DNAT --to-destination "
    "10.1.0.2:22\n"
    "-A POSTROUTING -o wan0 -j MASQUERADE\nCOMMIT\n";

// What an apply loads: the host's table with one forward more.
const char* const kWithForward =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    ":POSTROUTING ACCEPT [0:0]\n"
    "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 2222 -j DNAT --to-destination "
    "10.1.0.2:22\n"
    "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8554 -j DNAT --to-destination "
    "10.1.0.10:554\n"
    "-A POSTROUTING -o wan0 -j MASQUERADE\nCOMMIT\n";

class ChangeRevertTest : public HostFixture {
 protected:
  // The host's own packet filter: its nat table, and something in the filter table too, which a
  // NAT revert must leave alone.
  void HostRules() {
    ASSERT_TRUE(ns->ExecInput(kHostNAT, {"iptables-restore", "--noflush"}));
    ASSERT_TRUE(ns->Exec({"iptables", "-A", "INPUT", "-s", "203.0.113.9", "-j", "DROP"}));
  }

  Executors Build() {
    SystemExecutorConfig cfg = Config();
    cfg.ConfirmSecond = kSecond;
    return NewSystemExecutor(cfg, runner_);
  }

  base::Result<NATApplyResult> ApplyNAT(Executors& ex, const std::string& job,
                                        std::int64_t confirm_within_sec) {
    return ex.nat->ApplyNAT(ctx_, {.snapshot_before_id = job,
                                   .nat_rules_render = kWithForward,
                                   .confirm_within_sec = confirm_within_sec});
  }

  // Waits until the last change that waited ended; its outcome.
  std::string WaitOutcome(Executors& ex, const std::string& job) {
    for (int i = 0; i < 500; ++i) {
      auto p = ex.changes->GetPendingChange(ctx_);
      if (p && p->last && p->last->change_id == job) return p->last->outcome;
      std::this_thread::sleep_for(10ms);
    }
    return "<still waiting>";
  }

  bool HasForward() const {
    return ns->PacketFilter().find("--dport 8554") != std::string::npos;
  }
};

TEST_F(ChangeRevertTest, AnUnconfirmedNATApplyLeavesThePacketFilterByteForByteAsItWas) {
  REQUIRE_NAMESPACE();
  HostRules();
  const std::string before = ns->PacketFilter();
  Executors ex = Build();

  auto applied = ApplyNAT(ex, "job_1", 30);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(applied->revert_at.empty());
  EXPECT_TRUE(HasForward());
  auto pending = ex.changes->GetPendingChange(ctx_);
  ASSERT_TRUE(pending && pending->waiting);
  EXPECT_EQ(pending->waiting->change_id, "job_1");
  EXPECT_EQ(pending->waiting->revert_at, applied->revert_at);
  // While it waits no other change of the packet filter is made.
  auto refused = ex.nat->RollbackNAT(ctx_, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("waits for confirmation"), std::string::npos);

  EXPECT_EQ(WaitOutcome(ex, "job_1"), "reverted");
  EXPECT_EQ(ns->PacketFilter(), before);
  // The state file holds what is in force again, as after a rollback.
  EXPECT_EQ(Read(dir_ / "state" / "nat.rules"), Read(applied->backup_path));
}

TEST_F(ChangeRevertTest, AConfirmedNATApplyStaysPastItsTime) {
  REQUIRE_NAMESPACE();
  HostRules();
  Executors ex = Build();
  ASSERT_TRUE(ApplyNAT(ex, "job_1", 30));
  auto confirmed = ex.changes->ConfirmApply(ctx_, {.change_id = "job_1"});
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_EQ(confirmed->outcome, "confirmed");
  const std::string after_confirm = ns->PacketFilter();
  std::this_thread::sleep_for(30 * kSecond + 300ms);
  EXPECT_TRUE(HasForward());
  EXPECT_EQ(ns->PacketFilter(), after_confirm);
  // The next change may go ahead.
  EXPECT_TRUE(ex.nat->ApplyNAT(ctx_, {.nat_rules_render = kHostNAT}));
}

TEST_F(ChangeRevertTest, AnExecutorBuiltAgainOverTheStateStillReverts) {
  REQUIRE_NAMESPACE();
  HostRules();
  const std::string before = ns->PacketFilter();
  {
    Executors ex = Build();
    ASSERT_TRUE(ApplyNAT(ex, "job_1", 30));
  }  // hostkeep stops with the change waiting
  EXPECT_TRUE(HasForward());
  std::this_thread::sleep_for(30 * kSecond);  // and stays down past the revert time
  Executors ex = Build();
  EXPECT_EQ(WaitOutcome(ex, "job_1"), "reverted");
  EXPECT_EQ(ns->PacketFilter(), before);
}

TEST_F(ChangeRevertTest, AnApplyThatDoesNotLoadLeavesNothingWaiting) {
  REQUIRE_NAMESPACE();
  HostRules();
  const std::string before = ns->PacketFilter();
  Executors ex = Build();
  // Passes the dry run but is refused by the kernel on load: TPROXY belongs to the mangle table.
  auto refused = ex.nat->ApplyNAT(
      ctx_, {.snapshot_before_id = "job_1",
             .nat_rules_render = "*nat\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -p tcp -j TPROXY "
                                 "--on-port 1\nCOMMIT\n",
             .confirm_within_sec = 30});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("rolled back from"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(ns->PacketFilter(), before);
  auto pending = ex.changes->GetPendingChange(ctx_);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->waiting);
  EXPECT_TRUE(ApplyNAT(ex, "job_2", 30)) << "the next change may wait";
  // The state-file mode changes nothing that could be reverted.
  auto statefile = ex.nat->ApplyNAT(
      ctx_, {.nat_rules_render = kHostNAT, .apply_mode = "statefile", .confirm_within_sec = 30});
  ASSERT_FALSE(statefile);
  EXPECT_EQ(statefile.error().Text(), "confirm_within_sec needs apply_mode iptables_restore");
}

TEST_F(ChangeRevertTest, AccessChainsInAFreshNamespaceRevertToNoManagedChain) {
  REQUIRE_NAMESPACE();
  // A namespace with no table at all: the access chains create three.
  ASSERT_EQ(ns->PacketFilter(), "");
  fs::create_directories(dir_ / "sys-class-net" / "lan0");
  Executors ex = Build();
  auto applied = ex.access->ApplyNetworkAccess(
      ctx_, {.enabled = true,
             .interface_name = "lan0",
             .mode = "nat",
             .allowed_subnets = std::vector<std::string>{"10.8.0.0/24"},
             .snapshot_before_id = "job_2",
             .confirm_within_sec = 30});
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(applied->revert_at.empty());
  for (const char* chain : {"SSTP_ACCESS_FORWARD", "SSTP_ACCESS_MSS", "SSTP_ACCESS_NAT"}) {
    EXPECT_NE(ns->PacketFilter().find(chain), std::string::npos) << chain;
  }
  EXPECT_EQ(WaitOutcome(ex, "job_2"), "reverted");
  EXPECT_EQ(ns->PacketFilter(), "") << "the revert left tables behind";
}

}  // namespace
}  // namespace agent
