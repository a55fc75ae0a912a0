// The translation between the agent's wire records and the controller's host records carries
// every field both ways: each record is filled with a distinct value in every field and
// compared after translation, the answered ones by their JSON (which the API shows as is).
#include "hostlink/wire.h"

#include <gtest/gtest.h>

#include "base/json_codec.h"

namespace hostlink {
namespace {

using base::json::Encode;

TEST(WireTest, AnsweredRecordsKeepTheirJSON) {
  protocol::NodeLogsResult logs{
      .node_id = "sstp_a", .unit_name = "sstpA.service", .source = "journal", .lines = {{"x"}}};
  EXPECT_EQ(Encode(FromWire(logs)), Encode(logs));
  logs.lines.reset();
  EXPECT_EQ(Encode(FromWire(logs)), Encode(logs));

  protocol::NATBackup backup{.path = "/b/1", .name = "1", .created_at = "2024-06-10T06:13:20Z"};
  EXPECT_EQ(Encode(FromWire(backup)), Encode(backup));

  protocol::NetworkInterface iface{.name = "wlan0",
                                   .display_name = "Wi-Fi",
                                   .physical = true,
                                   .wireless = true,
                                   .ap_capable = true,
                                   .default_route = true,
                                   .oper_state = "up",
                                   .carrier = true,
                                   .mtu = 1500,
                                   .speed_mbps = 300,
                                   .mac_address = "02:00:00:00:00:01",
                                   .ipv4_cidrs = {"10.77.0.1/24"}};
  EXPECT_EQ(Encode(FromWire(iface)), Encode(iface));

  protocol::HostMetricsResult metrics{.cpu_usage_pct = 1.5,
                                      .memory_used_bytes = 2,
                                      .memory_total_bytes = 3,
                                      .disk_used_bytes = 4,
                                      .disk_total_bytes = 5,
                                      .interfaces = {{.name = "eth0",
                                                      .rx_mbps = 6.5,
                                                      .tx_mbps = 7.5,
                                                      .total_mbps = 14,
                                                      .speed_mbps = 1000,
                                                      .utilization_pct = 1.4,
                                                      .rx_dropped = 8,
                                                      .tx_dropped = 9,
                                                      .rx_bytes = 10,
                                                      .tx_bytes = 11}}};
  EXPECT_EQ(Encode(FromWire(metrics)), Encode(metrics));
}

// These records are compared field by field through their equality operator, against an expected
// value written out by hand. A new field has to be added on both sides here, or a translation that
// forgets it goes unnoticed.
TEST(WireTest, LiveRecordsCarryEveryField) {
  // Designated initializers must follow the order in which the struct declares its fields, so
  // reordering a record means reordering its values here.
  const domain::LiveNode node = FromWire(protocol::ManagedNode{.node_id = "sstp_a",
                                                               .unit_name = "sstpA.service",
                                                               .host = "vpn.example",
                                                               .username = "ops",
                                                               .password = "pw",
                                                               .sstp_port = 4443,
                                                               .systemd_state = "active",
                                                               .startup_policy = "enabled",
                                                               .remote_subnet = "10.1.0.0/24",
                                                               .remote_gateway = "10.1.0.1",
                                                               .ppp_interface = "ppp0",
                                                               .route_present_actual = true});
  // The parentheses around the expected value are needed: the preprocessor does not treat braces
  // as grouping, so the commas inside would split it into many macro arguments.
  EXPECT_EQ(node, (domain::LiveNode{.NodeID = "sstp_a",
                                    .UnitName = "sstpA.service",
                                    .Host = "vpn.example",
                                    .Username = "ops",
                                    .Password = "pw",
                                    .SSTPPort = 4443,
                                    .SystemdState = "active",
                                    .StartupPolicy = "enabled",
                                    .RemoteSubnet = "10.1.0.0/24",
                                    .RemoteGateway = "10.1.0.1",
                                    .PPPInterface = "ppp0",
                                    .RoutePresentActual = true}));

  // The external and destination sides have different addresses and ports, 8443 against 443, so a
  // translation that crossed them would fail.
  const domain::LiveNATRule rule = FromWire(protocol::NATRule{.id = "nat_live_1",
                                                              .node_id = "sstp_a",
                                                              .name = "line",
                                                              .external_ip = "203.0.113.5",
                                                              .external_port = 8443,
                                                              .protocol = "tcp",
                                                              .destination_ip = "10.1.0.5",
                                                              .destination_port = 443,
                                                              .comment = "c",
                                                              .enabled = true});
  EXPECT_EQ(rule, (domain::LiveNATRule{.ID = "nat_live_1",
                                       .NodeID = "sstp_a",
                                       .Name = "line",
                                       .ExternalIP = "203.0.113.5",
                                       .ExternalPort = 8443,
                                       .Protocol = "tcp",
                                       .DestinationIP = "10.1.0.5",
                                       .DestinationPort = 443,
                                       .Comment = "c",
                                       .Enabled = true}));

  // Two different excerpt lines check that the whole list comes over and in its order.
  EXPECT_EQ(FromWire(protocol::NodeStatusResult{.systemd_state = "active",
                                                .ppp_interface = "ppp0",
                                                .route_present_actual = true,
                                                .journal_excerpt = {"a", "b"}}),
            (domain::NodeUnitStatus{.SystemdState = "active",
                                    .PPPInterface = "ppp0",
                                    .RoutePresentActual = true,
                                    .JournalExcerpt = {"a", "b"}}));
  // The live and the last applied render have the same type and similar names, so each gets its
  // own letter to show a mix-up.
  EXPECT_EQ(FromWire(protocol::NATStateResult{
                .live_render = "l", .last_applied_render = "a", .latest_backup_path = "/b"}),
            (domain::NATTableState{
                .LiveRender = "l", .LastAppliedRender = "a", .LatestBackupPath = "/b"}));
  // The count is neither 0 nor 1, so neither a default nor a flag turned into a number could pass
  // for it.
  EXPECT_EQ(FromWire(protocol::NATApplyResult{
                .apply_result = "succeeded", .backup_path = "/b", .rules_applied = 3}),
            (domain::NATApplyOutcome{
                .ApplyResult = "succeeded", .BackupPath = "/b", .RulesApplied = 3}));
  // Two counts sit side by side here; 7 rules and 2 subnets tell them apart.
  EXPECT_EQ(FromWire(protocol::NetworkAccessApplyResult{.apply_result = "succeeded",
                                                        .backup_path = "/b",
                                                        .interface_name = "eth1",
                                                        .access_mode = "wired",
                                                        .rules_applied = 7,
                                                        .subnets_applied = 2}),
            (domain::AccessApplyOutcome{.ApplyResult = "succeeded",
                                        .BackupPath = "/b",
                                        .InterfaceName = "eth1",
                                        .AccessMode = "wired",
                                        .RulesApplied = 7,
                                        .SubnetsApplied = 2}));
}

// Requests go the other way, from the controller to the agent, and are held against literal JSON.
// The names are what the agent reads, so renaming a member on the wire has to fail here even if
// both ends of the translation were changed together.
TEST(WireTest, RequestsCarryEveryField) {
  // One change feeds both payloads below, with the previous names filled in although only an
  // update has a use for them.
  const domain::NodeUnitChange change{.NodeID = "sstp_b",
                                      .UnitName = "sstpB.service",
                                      .PreviousNodeID = "sstp_a",
                                      .PreviousUnitName = "sstpA.service",
                                      .UnitRender = "[Unit]",
                                      .RemoteSubnet = "10.2.0.0/24",
                                      .RemoteGateway = "10.2.0.1",
                                      .MonitorConfigRender = "m"};
  // The flat RemoteSubnet and RemoteGateway become a nested "route" object, and the previous names
  // go along so that the agent can find the node being renamed.
  EXPECT_EQ(Encode(ToUpdatePayload(change)),
            R"({"node_id":"sstp_b","unit_name":"sstpB.service","previous_node_id":"sstp_a",)"
            R"("previous_unit_name":"sstpA.service","unit_render":"[Unit]",)"
            R"("route":{"remote_subnet":"10.2.0.0/24","remote_gateway":"10.2.0.1"},)"
            R"("monitor_config_render":"m"})");
  // The previous names are set in the change but must not appear here, as the create payload has
  // no members for them.
  EXPECT_EQ(Encode(ToCreatePayload(change)),
            R"({"node_id":"sstp_b","unit_name":"sstpB.service","unit_render":"[Unit]",)"
            R"("route":{"remote_subnet":"10.2.0.0/24","remote_gateway":"10.2.0.1"},)"
            R"("monitor_config_render":"m"})");

  // Not const, since the list is taken away further down. AccessMode and Mode are easily confused
  // and so hold different values, as do the two ends of the DHCP range, .50 and .200.
  domain::AccessApplyRequest access{.Enabled = true,
                                    .InterfaceName = "wlan0",
                                    .AccessMode = "wifi_ap",
                                    .Mode = "nat",
                                    .WiFiSSID = "Office",
                                    .WiFiPSK = "passphrase",
                                    .WiFiCountry = "US",
                                    .WiFiChannel = 6,
                                    .WiFiSubnet = "10.77.0.1/24",
                                    .WiFiDHCPStart = "10.77.0.50",
                                    .WiFiDHCPEnd = "10.77.0.200",
                                    .AllowedSubnets = std::vector<std::string>{"10.1.0.0/24"},
                                    .SnapshotBeforeID = "job_1"};
  // Comparing the whole text catches a member too many as well as one that is missing.
  EXPECT_EQ(Encode(ToWire(access)),
            R"({"enabled":true,"interface_name":"wlan0","access_mode":"wifi_ap","mode":"nat",)"
            R"("wifi_ssid":"Office","wifi_psk":"passphrase","wifi_country":"US","wifi_channel":6,)"
            R"("wifi_subnet":"10.77.0.1/24","wifi_dhcp_start":"10.77.0.50",)"
            R"("wifi_dhcp_end":"10.77.0.200","allowed_subnets":["10.1.0.0/24"],)"
            R"("snapshot_before_id":"job_1"})");
  // No list at all stays "null" on the wire: the agent tells it from an empty one.
  access.AllowedSubnets.reset();
  // The other members were checked in full above, so looking for this one is enough.
  EXPECT_NE(Encode(ToWire(access)).find(R"("allowed_subnets":null)"), std::string::npos);
}

}  // namespace
}  // namespace hostlink
