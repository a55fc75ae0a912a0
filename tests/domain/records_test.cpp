/*
 * Pins the JSON text that the domain records are written as and read back from: key names, key
 * order, and what becomes of empty, zero and absent values. The tests fill a record, encode it,
 * then compare the whole text or look for single keys; some also decode the text again. An absent
 * value is left out for some fields and written as null for others, so a change from one form to
 * the other fails here. The tests share just a fixed time and a key lookup, and do not depend on
 * the order they run in.
 */
#include <gtest/gtest.h>

#include "domain/job.h"
#include "domain/nat_rule.h"
#include "domain/network_access.h"
#include "domain/node.h"
#include "domain/read_models.h"
#include "domain/values.h"
#include "storage/repository/storage_info.h"

namespace domain {
namespace {

using base::json::Decode;
using base::json::Encode;
using base::json::Mode;

// Midnight UTC on 2026-03-11 plus a quarter second. The fraction shows that sub-second digits
// survive and that trailing zeros are cut: 250'000'000 ns is written as ".25Z".
const base::Time kT = base::Time::FromUnix(1773187200, 250'000'000);

// Looks for the quoted key with its colon, so "id" does not match inside "node_id", nor does a
// value with the same text. The search covers the whole text, so a key in a nested object counts
// too.
bool has(const std::string& json, const std::string& key) {
  return json.find("\"" + key + "\":") != std::string::npos;
}

TEST(RecordsTest, NodeFullFormAndEmptyPasswordOmitted) {
  Node n{.ID = "sstp_alpha",
         .Code = "alpha",
         .DisplayName = "Alpha",
         .Host = "vpn.example",
         .SSTPPort = 443,
         .Username = "admin",
         .Password = "",
         .LifecycleStatus = "planned",
         .SourceOfTruthStatus = "ui_desired_state",
         .Description = "",
         .MonitorEnabled = true,
         .NATEnabled = false,
         .UIManaged = true,
         .CreatedAt = kT,
         .UpdatedAt = kT,
         .DeletedAt = std::nullopt,
         .Version = 1};
  // Password, Description and DeletedAt are empty above and have no key here, while the false
  // NATEnabled is still written. The comparison is on the exact text, so the order of keys counts
  // as well.
  std::string want =
      R"({"id":"sstp_alpha","code":"alpha","display_name":"Alpha","host":"vpn.example",)"
      R"("sstp_port":443,"username":"admin","lifecycle_status":"planned",)"
      R"("source_of_truth_status":"ui_desired_state","monitor_enabled":true,"nat_enabled":false,)"
      R"("ui_managed":true,"created_at":"2026-03-11T00:00:00.25Z",)"
      R"("updated_at":"2026-03-11T00:00:00.25Z","version":1})";
  EXPECT_EQ(Encode(n), want);
  auto back = Decode<Node>(want, Mode::kLenient);
  ASSERT_TRUE(back);
  // A missing password key reads back as the empty string, so leaving it out loses nothing on a
  // round trip.
  EXPECT_EQ(back->Password, "");
  EXPECT_FALSE(back->DeletedAt.has_value());
  n.Password = "s3cret";
  n.DeletedAt = kT;
  std::string with = Encode(n);
  EXPECT_TRUE(has(with, "password"));
  // The closing brace in the pattern fixes the place of deleted_at: right before version, which
  // stays the last key.
  EXPECT_NE(with.find(R"("deleted_at":"2026-03-11T00:00:00.25Z","version":1})"), std::string::npos);
}

TEST(RecordsTest, MissingPPPInterfaceIsNullInRuntimeStateAndOverview) {
  NodeRuntimeState rs{.ID = "sstp_a:runtime",
                      .NodeID = "sstp_a",
                      .SystemdState = "unknown",
                      .EffectiveStatus = "pending_apply",
                      .UpdatedAt = kT,
                      .Version = 1};
  // Unset optional fields appear as null in this record, whereas Node drops its unset deleted_at.
  std::string json = Encode(rs);
  EXPECT_EQ(json,
            R"({"id":"sstp_a:runtime","node_id":"sstp_a","systemd_state":"unknown",)"
            R"("effective_status":"pending_apply","ppp_interface":null,"local_tunnel_ip":null,)"
            R"("peer_tunnel_ip":null,"route_present_actual":false,"dns_resolves":false,)"
            R"("tcp_443_reachable":false,"last_seen_at":null,"last_success_at":null,)"
            R"("updated_at":"2026-03-11T00:00:00.25Z","version":1})");
  auto back = Decode<NodeRuntimeState>(json, Mode::kLenient);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->PPPInterface.has_value());
  NodeOverview ov;
  EXPECT_TRUE(has(Encode(ov), "ppp_interface"));
  EXPECT_NE(Encode(ov).find(R"("ppp_interface":null)"), std::string::npos);
  // Within the same record the unset error code is left out, although ppp_interface is null.
  EXPECT_FALSE(has(Encode(ov), "last_error_code"));
}

TEST(RecordsTest, NATRuleKeepsEmptyCommentAndOmitsEmptyOriginals) {
  NATRule r{.ID = "nat_patch_1", .ExternalPort = 8554, .Protocol = "tcp", .Comment = ""};
  std::string json = Encode(r);
  // An empty comment keeps its key, unlike the empty description of a Node.
  EXPECT_NE(json.find(R"("comment":"")"), std::string::npos);
  for (const char* k : {"original_external_ip", "original_external_port", "original_protocol",
                        "patch_source_id", "deleted_at"}) {
    EXPECT_FALSE(has(json, k)) << k;
  }
  // Any nonzero port brings the key back; zero stands for "no original port" and is left out.
  r.OriginalExternalPort = 554;
  EXPECT_TRUE(has(Encode(r), "original_external_port"));
}

TEST(RecordsTest, PolicyWithChannelZeroLeavesChannelOut) {
  NetworkAccessPolicy p{.ID = std::string(kNetworkAccessPolicyID),
                        .AccessMode = "wired",
                        .Mode = "nat",
                        .Scope = "all_live_sstp_routes"};
  std::string json = Encode(p);
  for (const char* k : {"wifi_channel", "wifi_ssid", "wifi_psk", "last_applied_at"}) {
    EXPECT_FALSE(has(json, k)) << k;
  }
  // Channel 0 means unset and has no key above; 6 makes it appear.
  p.WiFiChannel = 6;
  EXPECT_TRUE(has(Encode(p), "wifi_channel"));
}

TEST(RecordsTest, JobWithoutStartOrFinishAndErrorCode) {
  Job j{.ID = JobID(kT),
        .JobType = "node.create",
        .TargetType = "node",
        .TargetID = "sstp_a",
        .Status = "pending",
        .CreatedAt = kT,
        .UpdatedAt = kT,
        .Version = 1};
  // The id is the prefix plus the time in Unix nanoseconds: 1773187200 s and 250000000 ns give
  // 1773187200250000000.
  EXPECT_EQ(j.ID, "job_1773187200250000000");
  EXPECT_EQ(AuditID(kT), "audit_1773187200250000000");
  std::string json = Encode(j);
  EXPECT_FALSE(has(json, "started_at"));
  EXPECT_FALSE(has(json, "finished_at"));
  EXPECT_FALSE(has(json, "error_code"));
  // The dots of the job type become underscores and "_failed" is added.
  EXPECT_EQ(JobErrorCode("network.access.apply"), "network_access_apply_failed");
  AuditLog a{.ID = "audit_1",
             .Action = "node.create",
             .ObjectType = "node",
             .ObjectID = "sstp_a",
             .Result = "accepted",
             .CreatedAt = kT};
  // The Result member is written under the key result_status.
  EXPECT_EQ(Encode(a),
            R"({"id":"audit_1","action":"node.create","object_type":"node","object_id":"sstp_a",)"
            R"("result_status":"accepted","created_at":"2026-03-11T00:00:00.25Z"})");
}

TEST(RecordsTest, StoredRecordsWithUnknownKeysReadBack) {
  // Lenient reading skips keys that Node does not have, even one holding a nested object, and
  // leaves members without a key at their defaults: created_at is missing here, so CreatedAt is
  // the zero time.
  auto n = Decode<Node>(R"({"id":"sstp_a","legacy_field":{"x":[1]},"version":4,"zone":"eu"})",
                        Mode::kLenient);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, "sstp_a");
  EXPECT_EQ(n->Version, 4);
  EXPECT_TRUE(n->CreatedAt.IsZero());
  // The same unknown key "zone" makes strict reading fail.
  EXPECT_FALSE(Decode<Node>(R"({"id":"sstp_a","zone":"eu"})", Mode::kStrict));
}

TEST(RecordsTest, NodeDetailsOmitsAbsentPartsAndZeroTimeIsYearOne) {
  NodeDetails d;
  d.Node.ID = "sstp_a";
  std::string json = Encode(d);
  EXPECT_FALSE(has(json, "service"));
  EXPECT_FALSE(has(json, "runtime_state"));
  // The unset time of the inner Node is written out as year one instead of being dropped.
  EXPECT_NE(json.find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  // Both summaries are present even when nothing fills them, and the last brace shows that
  // nat_summary ends the object.
  EXPECT_NE(json.find(R"("health_summary":{"effective_status":"","systemd_state":"",)"
                      R"("last_seen_at":null,"last_success_at":null},)"
                      R"("nat_summary":{"enabled":false,"rules_count":0}})"),
            std::string::npos)
      << json;
  d.Service = NodeService{.ID = "sstp_a:service"};
  EXPECT_TRUE(has(Encode(d), "service"));
  repository::StorageInfo info{
      .Path = "./var/panel.db", .SchemaVersion = 1, .StorageModelVersion = 4};
  EXPECT_EQ(Encode(info),
            R"({"path":"./var/panel.db","schema_version":1,"storage_model_version":4})");
}

}  // namespace
}  // namespace domain
