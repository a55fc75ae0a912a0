// The road of one port forward through both real programs (hostkeep on its memory executor):
// create, preview, apply, move to another port, apply again, roll back, and what the list shows
// after each step.
#include <gtest/gtest.h>

#include "programs.h"

namespace {

using e2e::Programs;

const std::string kLine8554 =
    "-A PREROUTING -p tcp -d 203.0.113.5 --dport 8554 -j DNAT --to-destination 10.20.0.5:554";
const std::string kLine9554 =
    "-A PREROUTING -p tcp -d 203.0.113.5 --dport 9554 -j DNAT --to-destination 10.20.0.5:554";

// The forwards of the list.
std::vector<base::json::Value> listForwards(Programs& p) {
  net::Response r = p.Call("GET", "/api/v1/nat/rules");
  EXPECT_EQ(r.status, 200) << r.body;
  const base::json::Value body = Programs::Json(r);
  const base::json::Value* data = body.Find("data");
  return data == nullptr ? std::vector<base::json::Value>{} : data->Items();
}

// Queues an action and waits for its job; the job's final status.
std::string runAction(Programs& p, const std::string& path) {
  net::Response r = p.Call("POST", path, R"({"reason":"e2e"})");
  EXPECT_EQ(r.status, 202) << r.body;
  base::json::Value job = p.WaitJob(Programs::Field(Programs::Json(r), {"data", "job_id"}));
  EXPECT_EQ(Programs::Field(job, {"error_message"}), "<missing>");
  return Programs::Field(job, {"status"});
}

TEST(NATRoadTest, CreatePreviewApplyMoveApplyRollBack) {
  Programs p("nat-road");
  std::string why;
  ASSERT_TRUE(p.Start(why)) << why;
  net::Response node =
      p.Call("POST", "/api/v1/nodes",
             R"({"code":"office","display_name":"Office","host":"vpn.example.net",)"
             R"("route":{"remote_subnet":"10.20.0.0/24"}})");
  ASSERT_EQ(node.status, 202) << node.body;
  ASSERT_EQ(Programs::Field(p.WaitJob(Programs::Field(Programs::Json(node), {"data", "job_id"})),
                            {"status"}),
            "succeeded");

  // Create: stored at once, with a job that is already done; the host is not touched yet.
  net::Response created =
      p.Call("POST", "/api/v1/nat/rules",
             R"({"node_id":"sstp_office","name":"Camera","external_ip":"203.0.113.5",)"
             R"("external_port":8554,"destination_ip":"10.20.0.5","destination_port":554,)"
             R"("purpose":"rtsp","enabled":true})");
  ASSERT_EQ(created.status, 202) << created.body;
  base::json::Value create_job =
      p.WaitJob(Programs::Field(Programs::Json(created), {"data", "job_id"}));
  EXPECT_EQ(Programs::Field(create_job, {"job_type"}), "nat.create");
  EXPECT_EQ(Programs::Field(create_job, {"status"}), "succeeded");
  const std::string id = Programs::Field(create_job, {"target_id"});

  // The preview shows the forward as the one added line.
  base::json::Value preview = Programs::Json(p.Call("GET", "/api/v1/nat/actions/preview"));
  EXPECT_EQ(
      Programs::Field(preview, {"data", "diff_render"}),
      "--- live\n+++ desired\n+*nat\n+:PREROUTING ACCEPT [0:0]\n+" + kLine8554 + "\n+COMMIT\n");
  EXPECT_EQ(Programs::Field(preview, {"data", "changed"}), "true");

  ASSERT_EQ(runAction(p, "/api/v1/nat/actions/apply"), "succeeded");
  auto forwards = listForwards(p);
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(Programs::Field(forwards[0], {"id"}), id);
  EXPECT_EQ(Programs::Field(forwards[0], {"verification_status"}), "applied");
  preview = Programs::Json(p.Call("GET", "/api/v1/nat/actions/preview"));
  EXPECT_EQ(Programs::Field(preview, {"data", "diff_render"}), "# no changes\n");

  // Move it to another port and apply: exactly one forward is live, on the new port.
  const std::string version = Programs::Field(forwards[0], {"version"});
  net::Response moved = p.Call("PATCH", "/api/v1/nat/rules/" + id,
                               R"({"version":)" + version + R"(,"external_port":9554})");
  ASSERT_EQ(moved.status, 202) << moved.body;
  ASSERT_EQ(runAction(p, "/api/v1/nat/actions/apply"), "succeeded");
  preview = Programs::Json(p.Call("GET", "/api/v1/nat/actions/preview"));
  EXPECT_EQ(Programs::Field(preview, {"data", "live_render"}),
            "*nat\n:PREROUTING ACCEPT [0:0]\n" + kLine9554 + "\nCOMMIT");
  EXPECT_EQ(Programs::Field(preview, {"data", "live_rules_count"}), "1");
  forwards = listForwards(p);
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(Programs::Field(forwards[0], {"id"}), id);
  EXPECT_EQ(Programs::Field(forwards[0], {"external_port"}), "9554");
  EXPECT_EQ(Programs::Field(forwards[0], {"verification_status"}), "applied");

  // Roll back to the table before that apply: the host has the old forward again, and the
  // stored forward reads "drift" beside it.
  ASSERT_EQ(runAction(p, "/api/v1/nat/actions/rollback-last"), "succeeded");
  forwards = listForwards(p);
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(Programs::Field(forwards[0], {"id"}), "nat_live|tcp|203.0.113.5|8554|10.20.0.5|554");
  EXPECT_EQ(Programs::Field(forwards[0], {"node_id"}), "sstp_office");
  EXPECT_EQ(Programs::Field(forwards[0], {"verification_status"}), "applied");
  EXPECT_EQ(Programs::Field(forwards[1], {"id"}), id);
  EXPECT_EQ(Programs::Field(forwards[1], {"external_port"}), "9554");
  EXPECT_EQ(Programs::Field(forwards[1], {"verification_status"}), "drift");
  net::Response backups = p.Call("GET", "/api/v1/nat/backups");
  EXPECT_EQ(Programs::Json(backups).Find("data")->Items().size(), 1u) << backups.body;
}

}  // namespace
