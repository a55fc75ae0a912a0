// The port forward list, one forward, the backups and the preview, against a real store and an
// in-process NAT table, with and without a host.
#include "usecase/nat/query_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json_codec.h"
#include "nat_env.h"
#include "usecase/nat/errors.h"

namespace usecase::nat {
namespace {

const std::string kMasqueradeAndOneForward =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
    "-A PREROUTING -p tcp -d 203.0.113.5/32 --dport 80 -j DNAT --to-destination 10.10.0.9:80\n"
    "-A POSTROUTING -o eth0 -j MASQUERADE\nCOMMIT";

class NATQueryTest : public NATEnv {
 protected:
  void SetUp() override {
    SeedNode("sstp_office", "10.10.0.0/24");
    nodes_->SetNodes(
        {testsupport::LiveNode("sstp_office", "sstpOffice.service", "active", "10.10.0.0/24")});
  }
};

TEST_F(NATQueryTest, WithoutAHost) {
  const std::string kept = MustCreate(Forward(8554)).TargetID;
  CreateInput disabled = Forward(8555);
  disabled.Enabled = false;
  const std::string off = MustCreate(disabled).TargetID;
  const std::string gone = MustCreate(Forward(8556)).TargetID;
  ASSERT_TRUE(Tick(cmd_.Archive(ctx_, gone, {.Version = 1})));

  QueryService alone(s_.store, nullptr, nullptr, clock_);
  auto list = *alone.List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, kept);
  EXPECT_EQ(list[1].ID, off);  // disabled rules are listed, archived ones are not
  EXPECT_TRUE(alone.Backups(ctx_)->empty());
  auto missing = alone.Get(ctx_, gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrRuleNotFound));

  PreviewResult p = *alone.Preview(ctx_);
  const std::string line =
      "-A PREROUTING -p tcp -d 203.0.113.5 --dport 8554 -j DNAT --to-destination 10.10.0.5:554";
  EXPECT_EQ(p.DesiredRender, "*nat\n:PREROUTING ACCEPT [0:0]\n" + line + "\nCOMMIT");
  EXPECT_EQ(p.DiffRender,
            "--- live\n+++ desired\n+*nat\n+:PREROUTING ACCEPT [0:0]\n+" + line + "\n+COMMIT\n");
  EXPECT_TRUE(p.Changed);
  EXPECT_EQ(p.DesiredRulesCount, 1);
  EXPECT_EQ(p.LiveRulesCount, 0);
  EXPECT_EQ(p.LiveRender, "");
  EXPECT_EQ(base::json::Encode(p).find("latest_backup_path"), std::string::npos);
}

TEST_F(NATQueryTest, ListsStoredAndLiveRulesAsOne) {
  nat_->SetLiveRender(kMasqueradeAndOneForward);
  CreateInput same = Forward(80, "10.10.0.9");
  same.ExternalIP = "203.0.113.5/32";
  same.DestinationPort = 80;
  same.Enabled = false;
  const std::string id = MustCreate(same).TargetID;
  // Another port: another binding, listed apart.
  const std::string other = MustCreate(Forward(81, "10.10.0.9")).TargetID;

  auto list = *query_.List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].VerificationStatus, "applied");
  EXPECT_EQ(list[0].LifecycleStatus, "active");
  EXPECT_TRUE(list[0].Enabled);
  EXPECT_EQ(list[0].NodeID, "sstp_office");
  EXPECT_EQ(list[1].ID, other);
  EXPECT_EQ(list[1].VerificationStatus, "pending_apply");

  // A live rule alone is listed (and fetched) under its synthetic id, with its node.
  ASSERT_TRUE(Tick(cmd_.Archive(ctx_, id, {.Version = 1})));
  const std::string live_id = "nat_live|tcp|203.0.113.5/32|80|10.10.0.9|80";
  domain::NATRule live = *query_.Get(ctx_, live_id);
  EXPECT_EQ(live.NodeID, "sstp_office");
  EXPECT_EQ(live.Name, "tcp 203.0.113.5/32:80 -> 10.10.0.9:80");
  // Without the node list the live rule has no node, and the list still answers.
  nodes_->SetDown(true);
  EXPECT_EQ(query_.Get(ctx_, live_id)->NodeID, "");
  nodes_->SetDown(false);

  // The host failing to list its rules: the list falls back to the stored rules, the preview
  // fails.
  nat_->FailListRules(true);
  list = *query_.List(ctx_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, other);
  EXPECT_FALSE(query_.Preview(ctx_));
  nat_->FailWith("host unreachable");
  EXPECT_FALSE(query_.Backups(ctx_));
}

TEST_F(NATQueryTest, PreviewCountsAndReadsTheTableOnce) {
  nat_->SetLiveRender(kMasqueradeAndOneForward);
  MustCreate(Forward(8554));
  PreviewResult p = *query_.Preview(ctx_);
  EXPECT_EQ(p.LiveRulesCount, 2);  // the masquerade rule counts too
  EXPECT_EQ(p.DesiredRulesCount, 2);
  EXPECT_EQ(p.LiveRender, kMasqueradeAndOneForward);
  EXPECT_EQ(p.DiffRender,
            "--- live\n+++ desired\n *nat\n :PREROUTING ACCEPT [0:0]\n :POSTROUTING ACCEPT [0:0]\n"
            " -A PREROUTING -p tcp -d 203.0.113.5/32 --dport 80 -j DNAT --to-destination "
            "10.10.0.9:80\n"
            "+-A PREROUTING -p tcp -d 203.0.113.5 --dport 8554 -j DNAT --to-destination "
            "10.10.0.5:554\n"
            " -A POSTROUTING -o eth0 -j MASQUERADE\n COMMIT\n");
  EXPECT_TRUE(p.Changed);
  auto reads = nat_->Calls("get-nat-state");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].RequestID, "nat-preview");
  EXPECT_EQ(nat_->Calls("list-nat-rules").at(0).RequestID, "nat-desired-live");
}

// On a host whose table came from the controller's own render, read back with the real save
// tool, and whose stored rules the apply marked "applied", the preview reports no change.
TEST_F(NATQueryTest, AnAppliedRealTablePreviewsAsNoChanges) {
  std::ifstream in(std::string(NAT_TESTDATA_DIR) + "/iptables-save-after-apply.txt");
  std::stringstream live;
  live << in.rdbuf();
  nat_->SetLiveRender(live.str());
  CreateInput stored = Forward(8443, "10.10.0.22");
  stored.ExternalIP = "203.0.113.7";
  stored.DestinationPort = 443;
  MustCreate(stored);
  MarkAll("applied");
  PreviewResult p = *query_.Preview(ctx_);
  EXPECT_EQ(p.DiffRender, "# no changes\n");
  EXPECT_FALSE(p.Changed);
  EXPECT_EQ(p.LiveRender, live.str());  // the host's own text is answered as it is
  EXPECT_EQ(p.DesiredRulesCount, 4);
  EXPECT_EQ(p.LiveRulesCount, 7);
  // The same rule still waiting to be applied is a change: the host has it as .../32.
  MarkAll("pending_apply");
  p = *query_.Preview(ctx_);
  EXPECT_TRUE(p.Changed);
  EXPECT_NE(p.DiffRender.find("+-A PREROUTING -p tcp -d 203.0.113.7 --dport 8443"),
            std::string::npos)
      << p.DiffRender;
}

}  // namespace
}  // namespace usecase::nat
