#include <gtest/gtest.h>

#include "agent/protocol/change_records.h"
#include "agent/protocol/nat_render.h"
#include "agent/protocol/records.h"

namespace protocol {
namespace {

using base::json::Decode;
using base::json::Encode;
using base::json::Mode;

TEST(RecordsTest, OmissionRulesOnTheWire) {
  EXPECT_EQ(Encode(NodeStatusResult{.systemd_state = "inactive"}),
            R"({"systemd_state":"inactive","route_present_actual":false})");
  UpdateNodePayload up{.node_id = "sstp_a", .unit_name = "sstpA.service"};
  EXPECT_EQ(Encode(up),
            R"({"node_id":"sstp_a","unit_name":"sstpA.service","unit_render":"",)"
            R"("route":{"remote_subnet":"","remote_gateway":""},"monitor_config_render":""})");
  EXPECT_EQ(Encode(GetNodeLogsPayload{.node_id = "n", .unit_name = "u"}),
            R"({"node_id":"n","unit_name":"u"})");
  EXPECT_EQ(Encode(RollbackNATPayload{}), "{}");
  // Without confirmation an apply and its answer carry nothing of it.
  EXPECT_EQ(Encode(ApplyNATPayload{.nat_rules_render = "r"}),
            R"({"nat_rules_render":"r","apply_mode":""})");
  EXPECT_EQ(Encode(ApplyNATPayload{.nat_rules_render = "r", .confirm_within_sec = 60}),
            R"({"nat_rules_render":"r","apply_mode":"","confirm_within_sec":60})");
  EXPECT_EQ(Encode(NATApplyResult{.apply_result = "succeeded"}),
            R"({"apply_result":"succeeded","rules_applied":0})");
  EXPECT_EQ(Encode(NetworkAccessApplyResult{.apply_result = "succeeded", .revert_at = "t"}),
            R"({"apply_result":"succeeded","rules_applied":0,"subnets_applied":0,"revert_at":"t"})");
  EXPECT_EQ(Encode(ConfirmApplyPayload{}), "{}");
  EXPECT_EQ(Encode(PendingChangeResult{}), "{}");
  EXPECT_EQ(Encode(ChangeOutcome{.change_id = "job_1", .outcome = "unknown"}),
            R"({"change_id":"job_1","kind":"","outcome":"unknown"})");
  EXPECT_EQ(Encode(EmptyPayload{}), "{}");
  EXPECT_EQ(Encode(ManagedNode{.node_id = "n", .unit_name = "u", .systemd_state = "active"}),
            R"({"node_id":"n","unit_name":"u","systemd_state":"active","route_present_actual":false})");
  EXPECT_EQ(Encode(HostInterfaceMetric{.name = "eth0"}),
            R"({"name":"eth0","rx_mbps":0,"tx_mbps":0,"total_mbps":0})");
  // Counters are sent when known, 0 included; an older agent's answer without them reads absent.
  EXPECT_EQ(Encode(HostInterfaceMetric{.name = "ppp0", .rx_bytes = 0, .tx_bytes = 42}),
            R"({"name":"ppp0","rx_mbps":0,"tx_mbps":0,"total_mbps":0,"rx_bytes":0,"tx_bytes":42})");
  HostInterfaceMetric old;
  ASSERT_TRUE(
      base::json::DecodeInto(R"({"name":"eth0","rx_mbps":1})", old, base::json::Mode::kLenient));
  EXPECT_FALSE(old.rx_bytes.has_value());
  EXPECT_EQ(Encode(NodeLogsResult{.source = "journal"}),
            R"({"node_id":"","unit_name":"","source":"journal","lines":null})");
  EXPECT_EQ(Encode(HostMetricsResult{.cpu_usage_pct = 3.8, .memory_used_bytes = 18446744073709551615u}),
            R"({"cpu_usage_pct":3.8,"memory_used_bytes":18446744073709551615,)"
            R"("memory_total_bytes":0,"disk_used_bytes":0,"disk_total_bytes":0})");
}

TEST(RecordsTest, EnvelopesKeepRawPayloadAndResult) {
  auto req = Decode<CommandRequest>(R"({"request_id":"a","payload":{"node_id":"x"},"extra":1})",
                                    Mode::kLenient);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload.text, R"({"node_id":"x"})");
  // A missing payload leaves empty text, whereas a payload of null would leave the text "null", so
  // a reader can tell the two apart.
  auto missing = Decode<CommandRequest>(R"({"request_id":"a"})", Mode::kLenient);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->payload.text, "");
  // The result is inserted as ready JSON text, so this is a bare null and not a quoted string. The
  // error member is absent on success, and the result on failure.
  CommandResponse ok{.ok = true, .result = {"null"}, .request_id = "a"};
  EXPECT_EQ(Encode(ok), R"({"ok":true,"result":null,"request_id":"a"})");
  CommandResponse err{.ok = false,
                      .error = CommandError{"internal_error", "a <b> & c"},
                      .request_id = ""};
  EXPECT_EQ(Encode(err),
            R"({"ok":false,"error":{"code":"internal_error","message":"a \u003cb\u003e \u0026 c"},)"
            R"("request_id":""})");
}

TEST(NATRenderTest, CountsRuleLinesOnly) {
  const char* text =
      "# generated\n*nat\n:PREROUTING ACCEPT [0:0]\n\n  -A POSTROUTING -j MASQUERADE  \n"
      "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination "
      "10.1.0.5:80\nCOMMIT\n COMMIT \n";
  // The indented MASQUERADE line and the DNAT line count; the comment, table, chain, blank and
  // COMMIT lines do not.
  EXPECT_EQ(countNATRuleLines(text), 2);
  EXPECT_EQ(countNATRuleLines(""), 0);
  // The same MASQUERADE line that is counted above is no DNAT rule, so the parser yields nothing
  // for it.
  EXPECT_TRUE(parseNATRulesRender("*nat\n-A POSTROUTING -j MASQUERADE\nCOMMIT").empty());
}

TEST(NATRenderTest, ParsesManagedDNATLinesSortedByPort) {
  const char* text =
      "*nat\n"
      "-A PREROUTING -d 203.0.113.5 -p tcp --dport 8080 -j DNAT --to-destination 10.1.0.5:80\n"
      "  -A PREROUTING -d 203.0.113.5 -p udp --dport 443 -j DNAT --to-destination 10.1.0.6  \n"
      "-A PREROUTING -p tcp --dport http -j DNAT --to-destination 10.1.0.7:x\n"
      "-A OUTPUT -d 1.2.3.4 -j DNAT --to-destination 10.0.0.1:1\n"
      "-A PREROUTING -d 9.9.9.9 -j ACCEPT\n"
      "-A PREROUTING -d 1.1.1.1 -d 2.2.2.2 --dport 22 -j DNAT --to-destination 10.1.0.8:22 -p\n"
      "COMMIT\n";
  // Four of the six -A lines are kept: OUTPUT is the wrong chain and ACCEPT the wrong target. Ids
  // number the kept rules only, so the line with two -d flags is nat_live_4, although it is the
  // sixth -A line.
  auto rules = parseNATRulesRender(text);
  ASSERT_EQ(rules.size(), 4u);
  // Port 0 ("http" is not a number) first, then 22, 443, 8080.
  EXPECT_EQ(rules[0].id, "nat_live_3");
  EXPECT_EQ(rules[0].external_port, 0);
  EXPECT_EQ(rules[0].external_ip, "");
  EXPECT_EQ(rules[0].destination_ip, "10.1.0.7");
  // A port that is not a number reads as 0 instead of dropping the rule.
  EXPECT_EQ(rules[0].destination_port, 0);
  EXPECT_EQ(rules[1].id, "nat_live_4");
  EXPECT_EQ(rules[1].external_ip, "2.2.2.2");  // the later flag wins
  EXPECT_EQ(rules[1].protocol, "");            // a flag that is the last token is ignored
  EXPECT_EQ(rules[2].id, "nat_live_2");
  // The name is the whole rule line without its outer blanks.
  EXPECT_EQ(rules[2].name,
            "-A PREROUTING -d 203.0.113.5 -p udp --dport 443 -j DNAT --to-destination 10.1.0.6");
  EXPECT_EQ(rules[2].protocol, "udp");
  EXPECT_EQ(rules[2].destination_ip, "10.1.0.6");
  // No colon follows the address, so the port is 0.
  EXPECT_EQ(rules[2].destination_port, 0);
  EXPECT_EQ(rules[3].id, "nat_live_1");
  EXPECT_EQ(rules[3].external_port, 8080);
  EXPECT_EQ(rules[3].destination_port, 80);
  EXPECT_TRUE(rules[3].enabled);
  EXPECT_EQ(rules[3].node_id, "");
}

// The restore tool blames a line in words of its own; the agent names the render's line in the
// error, and the controller reads the number back.
TEST(NATRenderTest, FailedLinesOfARestore) {
  struct Case {
    const char* output;
    // 0 means that no line was blamed, which works because lines are counted from 1.
    std::int64_t line;
  } cases[] = {
      {"iptables-restore v1.8.9 (nf_tables): unknown protocol \"-j\" specified\n"
       "Error occurred at line: 3\nTry `iptables-restore -h' for more information.",
       3},
      {"iptables-restore v1.8.9 (nf_tables): \nline 7: RULE_APPEND failed (Invalid argument)", 7},
      {"iptables-restore: line 12 failed", 12},
      {"iptables-restore: offline 5 failed", 0},
      {"line: x\nline 0 failed", 0},
      {"exit status 2", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RestoreFailedLine(c.output), c.line) << c.output;

  const std::string render = "*nat\n:PREROUTING ACCEPT [0:0]\n  -A PREROUTING -p -j x  \nCOMMIT\n";
  EXPECT_EQ(RenderLineFailure(3, render), "render line 3 failed (-A PREROUTING -p -j x)");
  // A number past the end of the render keeps its place in the message, with nothing between the
  // brackets.
  EXPECT_EQ(RenderLineFailure(9, render), "render line 9 failed ()");
  const std::string long_line = "*nat\n-A " + std::string(300, 'x');
  // Long lines are cut to 200 characters before the dots: "-A " is 3, plus 197 of the 300 x.
  EXPECT_EQ(RenderLineFailure(2, long_line),
            "render line 2 failed (-A " + std::string(197, 'x') + "...)");
  // The number must be found with other text before and after it, since the message travels inside
  // a larger error.
  EXPECT_EQ(RenderLineFromError("iptables-restore --test: " + RenderLineFailure(3, render) +
                                ": exit status 2"),
            3);
  // The 2 of an exit status must not be mistaken for a line number.
  EXPECT_EQ(RenderLineFromError("iptables-restore --test: exit status 2"), 0);
}

}  // namespace
}  // namespace protocol
