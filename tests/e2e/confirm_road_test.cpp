// A NAT apply with confirmation through both real programs on a real host stack: hostkeep on its
// host-acting executor inside a network namespace of the test's own (one confirmation second
// lasting 50 ms), vpndeck on the host's loopback. Whichever program is killed while the change
// waits, the revert fires and puts the packet filter back byte for byte, and vpndeck records it
// (a "nat.revert" job, an event, the forwards read "drift"), after its own restart too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "namespace_host.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::PanelApi;

constexpr int kSecondMs = 50;  // 30 confirmation seconds: 1.5 s

// The host's own nat table before any change.
const char* const kHostNAT =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    ":POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -o wan0 -j MASQUERADE\nCOMMIT\n";

class ConfirmRoadTest : public e2e::NamespaceHostTest {
 protected:
  void SetUp() override {
    NamespaceHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_->AddVethPair("wan0", "wan0peer"));
    ASSERT_TRUE(ns_->ExecInput(kHostNAT, {"iptables-restore"}));
    doubles_->Answer("systemctl is-active sstpOffice.service", "active");
  }

  void StartAgent() {
    NamespaceHostTest::StartAgent({"HOSTKEEP_CONFIRM_SECOND_MS=" + std::to_string(kSecondMs)});
  }

  // A node with its subnet and a forward into it, stored; then an apply that waits for
  // confirmation, up to the host. Gives the apply's job id.
  std::string ApplyWithConfirmation() {
    auto node = api_->WaitJob(PanelApi::Accepted(api_->Call(
        "POST", "/api/v1/nodes",
        R"({"code":"office","display_name":"Office","host":"vpn.example.net",)"
        R"("route":{"remote_subnet":"10.20.0.0/24","remote_gateway":"10.20.0.1"}})")));
    EXPECT_EQ(PanelApi::Field(node, {"status"}), "succeeded");
    PanelApi::Accepted(api_->Call(
        "POST", "/api/v1/nat/rules",
        R"({"node_id":"sstp_office","name":"Camera","external_ip":"203.0.113.5",)"
        R"("external_port":8554,"destination_ip":"10.20.0.5","destination_port":554,)"
        R"("enabled":true})"));
    const std::string job = PanelApi::Accepted(api_->Call(
        "POST", "/api/v1/nat/actions/apply", R"({"reason":"e2e","confirm_within_sec":30})"));
    auto applied = api_->WaitJob(job);
    EXPECT_EQ(PanelApi::Field(applied, {"status"}), "succeeded")
        << PanelApi::Field(applied, {"error_message"});
    EXPECT_NE(ns_->PacketFilter().find("--dport 8554"), std::string::npos);
    return job;
  }

  bool Until(const std::function<bool()>& holds, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return holds();
  }

  base::json::Value Pending() {
    return PanelApi::Json(api_->Call("GET", "/api/v1/system/pending-change", ""));
  }
  // Whether the pending-change answer holds null under `key`.
  bool NullIn(const char* key) {
    const base::json::Value view = Pending();
    const base::json::Value* data = view.Find("data");
    const base::json::Value* v = data ? data->Find(key) : nullptr;
    return v != nullptr && v->IsNull();
  }

  // What vpndeck records once it has learnt of the revert of `job`.
  void ExpectRevertRecorded(const std::string& job) {
    ASSERT_TRUE(Until([&] {
      return PanelApi::Field(Pending(), {"data", "last_revert", "reverted_job_id"}) == job;
    })) << panel_->Log();
    const base::json::Value view = Pending();
    EXPECT_TRUE(NullIn("change")) << "nothing waits any more";
    EXPECT_EQ(PanelApi::Field(view, {"data", "last_revert", "outcome"}), "reverted");
    auto revert = api_->WaitJob(PanelApi::Field(view, {"data", "last_revert", "job_id"}));
    EXPECT_EQ(PanelApi::Field(revert, {"job_type"}), "nat.revert");
    EXPECT_EQ(PanelApi::Field(revert, {"target_id"}), job);
    auto rules = PanelApi::Json(api_->Call("GET", "/api/v1/nat/rules", ""));
    ASSERT_EQ(rules.Find("data")->Items().size(), 1u);
    EXPECT_EQ(PanelApi::Field(rules.Find("data")->Items()[0], {"verification_status"}), "drift");
    auto events = api_->Call("GET", "/api/v1/system/events", "");
    EXPECT_NE(events.body.find("\"event_type\":\"change_reverted\""), std::string::npos)
        << events.body;
  }

};

TEST_F(ConfirmRoadTest, HostkeepKilledWhileTheChangeWaitsRevertsItAfterItsRestart) {
  const std::string before = ns_->PacketFilter();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  const std::string job = ApplyWithConfirmation();
  EXPECT_EQ(PanelApi::Field(Pending(), {"data", "change", "status"}), "waiting");

  Kill(agent_);
  std::this_thread::sleep_for(std::chrono::milliseconds(30 * kSecondMs) + 500ms);
  // Nothing fires while hostkeep is down: the change still stands.
  EXPECT_NE(ns_->PacketFilter(), before);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // Its time has passed: the restarted agent reverts at once.
  EXPECT_TRUE(Until([&] { return ns_->PacketFilter() == before; }, 5s)) << ns_->PacketFilter();
  ExpectRevertRecorded(job);
}

TEST_F(ConfirmRoadTest, VpndeckKilledWhileTheChangeWaitsTheRevertStillFiresAndIsRecordedLater) {
  const std::string before = ns_->PacketFilter();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  const std::string job = ApplyWithConfirmation();

  Kill(panel_);
  // The agent's own timer puts the table back with the controller gone.
  EXPECT_TRUE(Until([&] { return ns_->PacketFilter() == before; }, 10s)) << ns_->PacketFilter();
  // A restarted vpndeck learns of it from the agent and records it.
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  ExpectRevertRecorded(job);
}

TEST_F(ConfirmRoadTest, AConfirmedChangeStaysAndTheNextApplyMayFollow) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  const std::string job = ApplyWithConfirmation();
  auto second = api_->Call("POST", "/api/v1/nat/actions/apply", R"({"reason":"e2e"})");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(PanelApi::Field(PanelApi::Json(second), {"error", "code"}), "conflict");

  auto confirmed = api_->Call("POST", "/api/v1/system/actions/confirm", R"({"job_id":")" + job + "\"}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const std::string after = ns_->PacketFilter();
  std::this_thread::sleep_for(std::chrono::milliseconds(30 * kSecondMs) + 500ms);
  EXPECT_EQ(ns_->PacketFilter(), after);
  EXPECT_NE(after.find("--dport 8554"), std::string::npos);
  EXPECT_TRUE(NullIn("last_revert"));
  auto next = api_->WaitJob(
      PanelApi::Accepted(api_->Call("POST", "/api/v1/nat/actions/apply", R"({"reason":"e2e"})")));
  EXPECT_EQ(PanelApi::Field(next, {"status"}), "succeeded");
}

}  // namespace
