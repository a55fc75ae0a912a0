// Both real programs, the agent on its memory executor: the access policy reaches the host
// through the dispatcher alone, node jobs queue its re-apply only when none is in flight, and
// the passphrase appears in no answer and in neither program's output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "domain/values.h"
#include "net/client.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ChildProcess;

constexpr char kSecret[] = "hunter2-correct-horse";

// Gives each test its own directory, database, socket and pair of programs. The programs are not
// started in SetUp, because a test may first have to write the database that the panel will open;
// such a test seeds the store and then calls StartPrograms.
class AccessRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that go on at the same time apart. Leftovers
    // under the same name are removed first, and "var" is created here because the database file
    // lies in it and a test may open it before the panel runs.
    dir_ = fs::temp_directory_path() /
           ("vpndeck-access-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "var");
  }

  void TearDown() override {
    // Both processes are let go before their directory, with the socket, logs and database, is
    // deleted.
    panel_.reset();
    agent_.reset();
    fs::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "var" / "panel.db").string(); }

  // Starts the agent, waits for its socket, and then starts the panel that is pointed at that
  // socket. Sets port_, so Call works only after this.
  void StartPrograms() {
    const std::vector<std::string> drop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
    const std::string socket = (dir_ / "hostkeep.sock").string();
    agent_ = std::make_unique<ChildProcess>(
        HOSTKEEP_BIN,
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket, "HOSTKEEP_EXECUTOR=memory"}, drop,
        (dir_ / "hostkeep.log").string());
    ASSERT_TRUE(testsupport::WaitForUnixSocket(socket, 5s)) << agent_->Log();
    port_ = testsupport::FreeLoopbackPort();
    // The discovery path names a file that the fixture never creates, so no nodes come from there.
    panel_ = std::make_unique<ChildProcess>(
        VPNDECK_BIN,
        std::vector<std::string>{"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "VPNDECK_DB_PATH=" + DBPath(), "HOSTKEEP_SOCKET=" + socket,
                                 "VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string()},
        drop, (dir_ / "vpndeck.log").string());
    // While the panel is not listening yet, Call answers with status 0, which simply counts as not
    // ready.
    ASSERT_TRUE(Until([&] { return Call("GET", "/healthz").status == 200; }, 10s)) << panel_->Log();
  }

  // Sends one request to the panel and waits for the answer. A failed exchange gives status 0
  // instead of an error, which lets polling code treat it like any other wrong status. Each body
  // received is added to bodies_, so the search for the passphrase also covers answers fetched
  // while polling.
  net::Response Call(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.target = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    auto resp = client_.Do(base::Context::Background(), req);
    if (!resp) return net::Response{.status = 0};
    bodies_ += resp->body;
    return *resp;
  }

  // Tries the condition about every 50 ms and once more after the limit, so a change during the
  // last sleep is still seen. The limit is not checked while the condition runs: a slow request
  // inside it can make the wait longer.
  static bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (pred()) return true;
    }
    return pred();
  }

  static std::string Field(const base::json::Value& v, std::initializer_list<const char*> path) {
    const base::json::Value* cur = &v;
    for (const char* key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return "<missing>";
    }
    return cur->kind() == base::json::Value::Kind::kString ? cur->Text() : [&] {
      base::json::Writer w;
      w.Value(*cur);
      return w.Take();
    }();
  }

  // Returns the "data" part of an answer by value, since the parsed document ends with this
  // function. Without such a part the result is an empty value, and the test goes on.
  base::json::Value Data(const std::string& path) {
    auto v = base::json::Parse(Call("GET", path).body);
    EXPECT_TRUE(v);
    return v && v->Find("data") ? *v->Find("data") : base::json::Value();
  }

  // The network-access jobs, newest first.
  std::vector<base::json::Value> AccessJobs() {
    // Keeps the order of the jobs answer; the tests rely on index 0 being the latest job.
    std::vector<base::json::Value> out;
    const base::json::Value jobs = Data("/api/v1/jobs");
    for (const auto& job : jobs.Items()) {
      if (Field(job, {"target_type"}) == "network_access") out.push_back(job);
    }
    return out;
  }

  // True only for "succeeded". A job that failed or is not listed gives false, so a wait on it
  // runs to its limit and then fails the test.
  bool JobDone(const std::string& id) {
    const base::json::Value jobs = Data("/api/v1/jobs");
    for (const auto& job : jobs.Items()) {
      if (Field(job, {"id"}) == id) return Field(job, {"status"}) == "succeeded";
    }
    return false;
  }

  // Returns the id of the job that was queued, not of the node. Status 202 means that the work is
  // still to be done, so callers wait with JobDone before they look at its effects.
  std::string CreateNode(const std::string& code, const std::string& subnet) {
    auto r = Call("POST", "/api/v1/nodes",
                  R"({"code":")" + code +
                      R"(","display_name":"N","host":"vpn.example.net",)"
                      R"("route":{"remote_subnet":")" +
                      subnet + R"("}})");
    EXPECT_EQ(r.status, 202) << r.body;
    auto v = base::json::Parse(r.body);
    return v ? Field(*v, {"data", "job_id"}) : "";
  }

  // Waits for `passes` dispatcher passes (two seconds apart) to go by.
  static void Passes(int passes) { std::this_thread::sleep_for(passes * 2100ms); }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> agent_, panel_;
  // One request may take up to 20 seconds, longer than the 10 seconds that most waits here allow.
  net::Client client_{{.timeout = 20s}};
  std::string bodies_;  // every answer body
};

TEST_F(AccessRoadTest, AnEnabledPolicyIsAppliedByTheDispatcherAlone) {
  StartPrograms();
  auto saved = Call("PUT", "/api/v1/network/access-policy",
                    R"({"version":0,"enabled":true,"interface_name":"wlan0",)"
                    R"("access_mode":"wifi_ap","wifi_ssid":"Office","wifi_psk":")" +
                        std::string(kSecret) + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  // Nobody asks for an apply: the next pass queues and runs it.
  ASSERT_TRUE(Until(
      [&] { return !AccessJobs().empty() && Field(AccessJobs()[0], {"status"}) == "succeeded"; },
      10s))
      << panel_->Log();
  auto jobs = AccessJobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The target joins access mode and interface name from the saved policy: "wifi_ap" and "wlan0".
  EXPECT_EQ(Field(jobs[0], {"target_id"}), "wifi_ap:wlan0");
  auto policy = Data("/api/v1/network/access-policy");
  EXPECT_NE(Field(policy, {"last_applied_at"}), "<missing>");
  // The policy was sent with version 0 and stands at 2 once it is saved and applied. The next PUT
  // has to send this number.
  EXPECT_EQ(Field(policy, {"version"}), "2");

  // The simulated access point carries its subnet, so later passes find nothing to re-apply,
  // and the version the operator read stays good.
  bool carried = false;
  const base::json::Value interfaces = Data("/api/v1/network/interfaces");
  for (const auto& iface : interfaces.Items()) {
    if (Field(iface, {"name"}) == "wlan0")
      carried = Field(iface, {"ipv4_cidrs"}) == R"(["10.77.0.1/24"])";
  }
  EXPECT_TRUE(carried);
  // Three times 2.1 seconds is 6.3 seconds, enough for three passes two seconds apart. The job
  // count must still be one afterwards.
  Passes(3);
  EXPECT_EQ(AccessJobs().size(), 1u);
  // Version 2 is accepted only if the passes in between left the policy alone. The new channel
  // makes this a changed policy, which brings the second job; the passphrase is not sent again.
  auto again = Call("PUT", "/api/v1/network/access-policy",
                    R"({"version":2,"enabled":true,"interface_name":"wlan0",)"
                    R"("access_mode":"wifi_ap","wifi_ssid":"Office","wifi_channel":11})");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(Until(
      [&] { return AccessJobs().size() == 2 && Field(AccessJobs()[0], {"status"}) == "succeeded"; },
      10s));

  // With no apply in flight, a node job queues one after itself.
  std::string node_job = CreateNode("office", "10.20.0.0/24");
  // The node job has to succeed first; the third access job is the one that follows it.
  ASSERT_TRUE(Until([&] { return JobDone(node_job); }, 10s)) << panel_->Log();
  ASSERT_TRUE(Until(
      [&] { return AccessJobs().size() == 3 && Field(AccessJobs()[0], {"status"}) == "succeeded"; },
      10s));
  EXPECT_GT(Field(AccessJobs()[0], {"created_at"}),
            Field(Data("/api/v1/jobs").Items().back(), {"created_at"}));
  auto preview = Data("/api/v1/network/access-policy/preview");
  EXPECT_EQ(Field(preview, {"allowed_subnets"}), R"(["10.20.0.0/24"])");
  EXPECT_EQ(Field(preview, {"policy", "wifi_psk"}), "<missing>");

  // Checked at the end so that the collected answers and both logs cover the whole run, including
  // the two saves and all polling.
  EXPECT_EQ(bodies_.find(kSecret), std::string::npos) << bodies_;
  EXPECT_EQ(panel_->Log().find(kSecret), std::string::npos) << panel_->Log();
  EXPECT_EQ(agent_->Log().find(kSecret), std::string::npos) << agent_->Log();
}

// A controller that died during an apply left the job "running". The next one marks it failed
// (it may or may not have reached the host), so the next node job applies the policy again.
TEST_F(AccessRoadTest, AnApplyCutShortByAStopIsFailedAndTheNextNodeJobReapplies) {
  // The store as a controller left it that died during an apply: an applied, unchanged
  // policy, and its apply job still "running" (taken a moment ago).
  {
    auto ctx = base::Context::Background();
    auto db = kvstore::DB::Open(ctx, DBPath());
    ASSERT_TRUE(db) << db.error().Text();
    const base::Time now = base::SystemClock().Now();
    // LastAppliedAt is a minute later than UpdatedAt, which makes this a policy without changes
    // since its last apply. A new apply must therefore come from the node job below.
    domain::NetworkAccessPolicy policy{.ID = "network_access_policy",
                                       .Enabled = true,
                                       .InterfaceName = "eth0",
                                       .AccessMode = "wired",
                                       .Mode = "nat",
                                       .Scope = "all_live_sstp_routes",
                                       .WiFiPSK = kSecret,
                                       .LastAppliedAt = now,
                                       .CreatedAt = now.Add(-1min),
                                       .UpdatedAt = now.Add(-1min),
                                       .Version = 2};
    ASSERT_TRUE(kvstore::NetworkAccessPolicyRepository(**db).Save(ctx, policy));
    // The target type is what AccessJobs filters on, so this seeded job is counted together with
    // the ones the panel queues.
    domain::Job running{.ID = domain::JobID(now),
                        .JobType = "network.access.apply",
                        .TargetType = "network_access",
                        .TargetID = "eth0",
                        .Status = "running",
                        .StartedAt = now,
                        .CreatedAt = now,
                        .UpdatedAt = now,
                        .Version = 2};
    ASSERT_TRUE(kvstore::JobRepository(**db).Save(ctx, running));
    // The store is closed before StartPrograms lets the panel open the same file.
    ASSERT_TRUE((*db)->Close());
  }
  StartPrograms();
  std::string node_job = CreateNode("depot", "10.30.0.0/24");
  ASSERT_TRUE(Until([&] { return JobDone(node_job); }, 10s)) << panel_->Log();
  ASSERT_TRUE(Until(
      [&] {
        // The list is fetched once per try, so its size and the status of its first job come from
        // the same answer. Two jobs are expected: the seeded one and the new apply.
        auto jobs = AccessJobs();
        return jobs.size() == 2 && Field(jobs[0], {"status"}) == "succeeded";
      },
      10s))
      << panel_->Log();
  auto jobs = AccessJobs();  // newest first
  // Index 1 is the older, seeded job. It must end as failed, with the restart named as the reason,
  // and not be taken up again.
  EXPECT_EQ(Field(jobs[1], {"status"}), "failed");
  EXPECT_NE(Field(jobs[1], {"error_message"}).find("interrupted by a restart"), std::string::npos);
  // Here the passphrase reached the panel through the stored policy and not through a request, and
  // it must stay out of the log and the answers all the same.
  EXPECT_EQ(panel_->Log().find(kSecret), std::string::npos) << panel_->Log();
  EXPECT_EQ(bodies_.find(kSecret), std::string::npos);
}

}  // namespace
