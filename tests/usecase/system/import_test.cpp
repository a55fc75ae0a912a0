// The live import against a real store file and an in-process host: what it writes for each
// live node and rule, how a second run refreshes the same records, and that a failure at any
// write leaves the store exactly as it was.
#include <gtest/gtest.h>

#include "usecase/nat/live_rules.h"
#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/node/command_service.h"
#include "usecase/system/import_service.h"

namespace usecase::system {
namespace {

using testsupport::StoreEnv;

// The nanosecond part is not zero, so the expected strings show whether full precision survives.
// This value prints as 2024-06-10T06:13:20.123456789Z and also supplies the digits of the rule and
// audit ids.
const base::Time kFirst = base::Time::FromUnixNano(1718000000123456789);
// Five minutes after the first run, so a test can tell a creation time that was kept from an
// update time that was moved.
const base::Time kSecond = kFirst.Add(std::chrono::minutes(5));

// The live table as the host's save tool prints it: addresses with their prefix length.
constexpr char kLiveTable[] = R"(*nat
:PREROUTING ACCEPT [0:0]
-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.10.0.20:80
-A PREROUTING -d 203.0.113.5/32 -p udp -m udp --dport 5060 -j DNAT --to-destination 10.20.0.9:5060
-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 192.168.9.9:22
-A POSTROUTING -j MASQUERADE
COMMIT
)";

// Host and password carry blanks at both ends on purpose: the stored record is expected to hold
// them trimmed. The port and user name differ from the 443 and admin that the sparse depot node
// ends up with, so a default slipping in here would show.
domain::LiveNode officeNode() {
  auto n = testsupport::LiveNode("sstp_office", "sstpOffice.service", "active", "10.10.0.0/24");
  n.Host = " vpn.office.example ";
  n.Username = "ops";
  n.Password = " s3cret ";
  n.SSTPPort = 4443;
  n.StartupPolicy = "enabled";
  n.RemoteGateway = "10.10.0.1";
  n.PPPInterface = "ppp0";
  return n;
}

domain::LiveNode depotNode() {
  auto n = testsupport::LiveNode("sstp_depot", "sstpDepot.service", "inactive", "10.20.0.0/24");
  n.StartupPolicy = "disabled";
  n.RoutePresentActual = false;
  return n;
}

// Each test gets its own fixture object and so its own store and host. A test that needs another
// live picture replaces the one from SetUp through SetNodes or SetNATRules before it imports.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->SetNodes({officeNode(), depotNode()});
    host_->SetNATRules(usecase::nat::parseLiveNATRules(kLiveTable));
  }

  // Builds a new service for each run, so what a second run knows of the first can only come from
  // the store. The fixed clock gives a run one single instant, which lets tests compare timestamps
  // exactly, and the one fake fills both host arguments.
  base::Result<ImportResult> Import(base::Time now) {
    return ImportService(env_.store, host_, host_, std::make_shared<base::FixedClock>(now))
        .ImportLive(ctx_);
  }

  // A failed read is recorded as a test failure and yields an empty list, so callers can go on to
  // their size checks without dereferencing an error.
  std::vector<domain::NATRule> Rules() {
    auto rules = env_.nat_rules->List(ctx_);
    EXPECT_TRUE(rules);
    return rules ? *rules : std::vector<domain::NATRule>{};
  }

  // Returns a pointer into the caller's vector, so that vector must outlive it; passing a
  // temporary would leave it dangling. The first rule on the port wins, whatever its address or
  // protocol.
  const domain::NATRule* RuleOnPort(const std::vector<domain::NATRule>& rules, std::int64_t port) {
    for (const auto& r : rules) {
      if (r.ExternalPort == port) return &r;
    }
    return nullptr;
  }

  StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  base::ContextPtr ctx_ = base::Context::Background();
};

// Comparing the whole encoded result checks every counter at once, so a count that moves by
// mistake fails the test even where the test is about another one.
std::string counts(const ImportResult& r) { return base::json::Encode(r); }

TEST_F(ImportTest, FirstImportWritesEveryRecord) {
  auto result = Import(kFirst);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(counts(*result), R"({"imported_nodes":2,"updated_nodes":0,"imported_nat_rules":2,)"
                             R"("updated_nat_rules":0,"skipped_nat_rules":1})");

  auto node = env_.nodes->Get(ctx_, "sstp_office");
  ASSERT_TRUE(node);
  EXPECT_EQ(base::json::Encode(*node),
            R"({"id":"sstp_office","code":"sstp_office","display_name":"Office",)"
            R"("host":"vpn.office.example","sstp_port":4443,"username":"ops","password":"s3cret",)"
            R"("lifecycle_status":"active","source_of_truth_status":"imported_live",)"
            R"("description":"10.10.0.0/24","monitor_enabled":true,"nat_enabled":true,)"
            R"("ui_managed":false,"created_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("updated_at":"2024-06-10T06:13:20.123456789Z","version":1})");
  auto service = env_.services->GetByNode(ctx_, "sstp_office");
  ASSERT_TRUE(service);
  EXPECT_EQ(
      base::json::Encode(*service),
      R"({"id":"sstp_office:service","node_id":"sstp_office",)"
      R"("systemd_unit_name":"sstpOffice.service","desired_state":"running",)"
      R"("startup_policy":"enabled","unit_template_version":"import-live-v1",)"
      R"("generation_source":"live_import","last_applied_at":"2024-06-10T06:13:20.123456789Z",)"
      R"("created_at":"2024-06-10T06:13:20.123456789Z",)"
      R"("updated_at":"2024-06-10T06:13:20.123456789Z","version":1})");
  auto route = env_.routes->GetByNode(ctx_, "sstp_office");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->RemoteGateway, "10.10.0.1");
  EXPECT_EQ(route->RouteApplyMode, "service_execstartpost");
  EXPECT_TRUE(route->RoutePresentExpected);
  auto runtime = env_.runtimes->GetByNode(ctx_, "sstp_office");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(base::json::Encode(*runtime),
            R"({"id":"sstp_office:runtime","node_id":"sstp_office","systemd_state":"active",)"
            R"("effective_status":"healthy","ppp_interface":null,"local_tunnel_ip":null,)"
            R"("peer_tunnel_ip":null,"route_present_actual":true,"dns_resolves":false,)"
            R"("tcp_443_reachable":false,"last_seen_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("last_success_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("updated_at":"2024-06-10T06:13:20.123456789Z","version":1})");
  auto policy = env_.monitors->GetByNode(ctx_, "sstp_office");
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->Enabled);
  EXPECT_EQ(policy->BaseIntervalSec, 300);
  EXPECT_EQ(policy->MaxRestartAttempts, 3);

  auto depot = env_.nodes->Get(ctx_, "sstp_depot");
  ASSERT_TRUE(depot);
  EXPECT_EQ(depot->Host, "sstp_depot");
  EXPECT_EQ(depot->Username, "admin");
  EXPECT_EQ(depot->SSTPPort, 443);
  EXPECT_EQ(depot->LifecycleStatus, "disabled");
  auto depot_runtime = env_.runtimes->GetByNode(ctx_, "sstp_depot");
  ASSERT_TRUE(depot_runtime);
  EXPECT_EQ(depot_runtime->EffectiveStatus, "inactive");
  EXPECT_FALSE(depot_runtime->LastSuccessAt.has_value());
  EXPECT_EQ(env_.services->GetByNode(ctx_, "sstp_depot")->DesiredState, "stopped");

  auto rules = Rules();
  ASSERT_EQ(rules.size(), 2u);
  const domain::NATRule* web = RuleOnPort(rules, 8080);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(base::json::Encode(*web),
            R"({"id":"nat_1718000000123456790","node_id":"sstp_office",)"
            R"("name":"sstp_office-tcp-8080","external_ip":"203.0.113.5/32","external_port":8080,)"
            R"("protocol":"tcp","destination_ip":"10.10.0.20","destination_port":80,)"
            R"("purpose":"imported_live","lifecycle_status":"active",)"
            R"("verification_status":"applied","sort_order":8080,)"
            R"("comment":"imported from live iptables","enabled":true,)"
            R"("created_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("updated_at":"2024-06-10T06:13:20.123456789Z","version":1})");
  const domain::NATRule* sip = RuleOnPort(rules, 5060);
  ASSERT_NE(sip, nullptr);
  EXPECT_EQ(sip->NodeID, "sstp_depot");
  EXPECT_EQ(sip->Name, "sstp_depot-udp-5060");
  // One import, one "now": the second new rule (in the agent's order) gets the next number.
  EXPECT_EQ(sip->ID, "nat_1718000000123456789");
  EXPECT_EQ(RuleOnPort(rules, 2222), nullptr);  // skipped: no live subnet holds 192.168.9.9

  auto audit = env_.audits->List(ctx_);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(base::json::Encode(audit->front()),
            R"({"id":"audit_1718000000123456789","action":"system.import_live",)"
            R"("object_type":"system","object_id":"server_state","result_status":"accepted",)"
            R"("created_at":"2024-06-10T06:13:20.123456789Z","reason":"requested by system",)"
            R"("actor":"import"})");
}

// The host is unchanged between the runs, yet both nodes and both rules count as updated: a
// refresh saves the record and raises its version even when no value differs.
TEST_F(ImportTest, SecondImportRefreshesTheSameRecords) {
  ASSERT_TRUE(Import(kFirst));
  auto before = Rules();
  auto result = Import(kSecond);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(counts(*result), R"({"imported_nodes":0,"updated_nodes":2,"imported_nat_rules":0,)"
                             R"("updated_nat_rules":2,"skipped_nat_rules":1})");
  auto node = env_.nodes->Get(ctx_, "sstp_office");
  EXPECT_EQ(node->Version, 2);
  EXPECT_EQ(node->CreatedAt, kFirst);
  EXPECT_EQ(node->UpdatedAt, kSecond);
  EXPECT_EQ(env_.services->GetByNode(ctx_, "sstp_office")->Version, 2);
  EXPECT_EQ(env_.services->GetByNode(ctx_, "sstp_office")->CreatedAt, kFirst);
  EXPECT_EQ(env_.routes->GetByNode(ctx_, "sstp_office")->Version, 2);
  EXPECT_EQ(env_.runtimes->GetByNode(ctx_, "sstp_office")->Version, 2);
  EXPECT_EQ(env_.monitors->GetByNode(ctx_, "sstp_office")->Version, 2);
  auto after = Rules();
  // Equal sizes prove that the second run matched the stored rules instead of adding twins. The
  // loop then compares by position, which relies on both lists coming back in the same order.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].ID, before[i].ID);
    EXPECT_EQ(after[i].Version, 2);
    EXPECT_EQ(after[i].CreatedAt, kFirst);
  }
  // Audit entries add up, one for each run, unlike the other records, which are refreshed in
  // place.
  auto audit = env_.audits->List(ctx_);
  EXPECT_EQ(audit->size(), 2u);
}

TEST_F(ImportTest, StoredNodeTakesTheHostsViewAndKeepsWhatTheHostDoesNotKnow) {
  usecase::node::CreateInput in;
  // The code office ends up under the id sstp_office, the same as the live node's. That shared id
  // is what makes the import update this node instead of adding one.
  in.Code = "office";
  in.DisplayName = "Office";
  in.Host = "old.example";
  in.Description = "the operator's words";
  in.Password = "kept";
  in.Route.RemoteSubnet = "10.10.0.0/24";
  in.Monitor.Enabled = true;
  in.Monitor.BaseIntervalSec = 60;
  ASSERT_TRUE(usecase::node::CommandService(env_.store, testsupport::TestClock()).Create(ctx_, in));
  auto office = officeNode();
  // The unit name changes while the id stays, so the new display name below can only come from the
  // unit.
  office.UnitName = "sstpHeadOffice.service";
  // A password made of blanks counts as not reported. Taking it literally would wipe the stored
  // one.
  office.Password = "  ";
  office.RemoteSubnet = "";  // no route reported: the stored one stays
  office.RoutePresentActual = false;
  // Replaces both the nodes and the rules from SetUp, so the depot and the port forwards play no
  // part in the counts.
  host_->SetNodes({office});
  host_->SetNATRules({});

  auto result = Import(kSecond);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->updated_nodes, 1);
  auto node = env_.nodes->Get(ctx_, "sstp_office");
  EXPECT_EQ(node->DisplayName, "HeadOffice");
  // The description is taken from the live subnet even when that is empty, so the operator's text
  // is lost, while the route record with the same missing subnet is left alone and stays at
  // version 1.
  EXPECT_EQ(node->Description, "");
  EXPECT_EQ(node->Password, "kept");
  EXPECT_EQ(node->Version, 2);
  EXPECT_EQ(node->SourceOfTruthStatus, "imported_live");
  EXPECT_FALSE(node->UIManaged);
  auto route = env_.routes->GetByNode(ctx_, "sstp_office");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Version, 1);
  EXPECT_EQ(route->RemoteSubnet, "10.10.0.0/24");
  auto policy = env_.monitors->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(policy->BaseIntervalSec, 60);  // the operator's setting stays
  // The policy is saved again although its interval is kept, so its version still rises from 1 to
  // 2.
  EXPECT_EQ(policy->Version, 2);
  auto runtime = env_.runtimes->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(runtime->LastErrorCode, "awaiting_apply");  // kept, as the host says nothing of it
  EXPECT_EQ(runtime->EffectiveStatus, "degraded");      // active, no route on the host
}

// Stored rules are found by binding, ignoring the case of address and protocol; an archived one
// comes back; the one that holds the binding wins over an archived twin.
TEST_F(ImportTest, RulesAreMatchedByBinding) {
  // The stored values are chosen to differ from the live ones: another node, another destination,
  // and version 4, so that a single refresh shows as 5. The blank name lets a test see when a
  // generated one is filled in.
  auto rule = [](std::string id, std::string ip, std::string proto, std::int64_t port,
                 std::string lifecycle, bool enabled) {
    domain::NATRule r;
    r.ID = std::move(id);
    r.NodeID = "sstp_elsewhere";
    r.Name = " ";
    r.ExternalIP = std::move(ip);
    r.ExternalPort = port;
    r.Protocol = std::move(proto);
    r.DestinationIP = "10.99.0.1";
    r.DestinationPort = 1;
    r.LifecycleStatus = std::move(lifecycle);
    r.Enabled = enabled;
    r.SortOrder = port;
    r.Purpose = "rtsp";
    r.Version = 4;
    return r;
  };
  // 8080/tcp: archived twin sorts first by name, the live holder second.
  auto archived = rule("nat_patch_1", "203.0.113.5/32", "TCP", 8080, "archived", true);
  // The twin also spells its protocol TCP, so it matches the live binding too. Sorting it first
  // means that simply taking the first match would pick the archived rule.
  archived.Name = "a";
  auto holder = rule("nat_patch_2", "203.0.113.5/32", "tcp", 8080, "active", true);
  holder.Name = "b";
  // 5060/udp: only an archived, disabled rule with the address in another case.
  auto revived = rule("nat_patch_3", "203.0.113.5/32", "UDP", 5060, "archived", false);
  for (const auto& r : {archived, holder, revived}) ASSERT_TRUE(env_.nat_rules->Save(ctx_, r));

  auto result = Import(kFirst);
  ASSERT_TRUE(result) << result.error().Text();
  // Both live bindings find a stored rule, so nothing is imported; the rule on port 2222 is still
  // skipped.
  EXPECT_EQ(result->updated_nat_rules, 2);
  EXPECT_EQ(result->imported_nat_rules, 0);

  auto got = env_.nat_rules->Get(ctx_, "nat_patch_2");
  EXPECT_EQ(got->NodeID, "sstp_office");
  EXPECT_EQ(got->DestinationIP, "10.10.0.20");
  EXPECT_EQ(got->Name, "b");
  EXPECT_EQ(got->Purpose, "rtsp");
  EXPECT_EQ(got->Comment, "imported from live iptables");
  EXPECT_EQ(got->VerificationStatus, "applied");
  EXPECT_EQ(got->Version, 5);
  EXPECT_EQ(env_.nat_rules->Get(ctx_, "nat_patch_1")->LifecycleStatus, "archived");
  auto back = env_.nat_rules->Get(ctx_, "nat_patch_3");
  EXPECT_EQ(back->LifecycleStatus, "active");
  EXPECT_TRUE(back->Enabled);
  EXPECT_EQ(back->Name, "sstp_depot-udp-5060");  // its own name was blank
  // The stored spelling is kept, although the generated name above uses the live rule's udp.
  EXPECT_EQ(back->Protocol, "UDP");
}

// Two live rules with one binding: the second refreshes what the first imported a moment ago.
TEST_F(ImportTest, ALaterLiveRuleMatchesOneImportedBeforeIt) {
  host_->SetNATRules(usecase::nat::parseLiveNATRules(
      "-A PREROUTING -d 203.0.113.5 -p tcp --dport 80 -j DNAT --to-destination 10.10.0.2:80\n"
      "-A PREROUTING -d 203.0.113.5 -p TCP --dport 80 -j DNAT --to-destination 10.10.0.3:80\n"));
  auto result = Import(kFirst);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->imported_nat_rules, 1);
  EXPECT_EQ(result->updated_nat_rules, 1);
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].DestinationIP, "10.10.0.3");
  EXPECT_EQ(rules[0].Version, 2);
}

TEST_F(ImportTest, AgentFailuresWriteNothing) {
  // The dump covers the store's content, so comparing it catches a stray write of any kind, not
  // only in the records a test thinks to read.
  const auto before = env_.Dump();
  host_->FailNATRules(true);
  auto failed = Import(kFirst);
  ASSERT_FALSE(failed);
  EXPECT_EQ(env_.Dump(), before);
  // Cleared so that the next failure can come only from the host being down.
  host_->FailNATRules(false);
  host_->SetDown(true);
  failed = Import(kFirst);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "host unreachable");
  EXPECT_EQ(env_.Dump(), before);
  // The clock is null as well, so a missing agent has to be reported without any help from the
  // caller's clock.
  auto none = ImportService(env_.store, nullptr, nullptr, nullptr).ImportLive(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "agent is not configured");
}

// A live node whose unit name the service of another stored node holds: the whole import is
// refused, and the store stays as it was.
TEST_F(ImportTest, AClashFailsTheWholeImport) {
  // Only the service record is saved, with no node behind it: holding the unit name is enough to
  // cause the clash.
  domain::NodeService taken;
  taken.ID = "sstp_other:service";
  taken.NodeID = "sstp_other";
  taken.SystemdUnitName = "sstpDepot.service";
  ASSERT_TRUE(env_.services->Save(ctx_, taken));
  // Taken after the clashing service is saved, so that record belongs to the state that must
  // survive.
  const auto before = env_.Dump();
  auto result = Import(kFirst);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("sstpDepot.service already exists"), std::string::npos)
      << result.error().Text();
  EXPECT_EQ(env_.Dump(), before);  // the office node, imported before the clash, is not there
}

// Each write of the import fails in turn: the import fails with it and leaves the store as it
// was, byte for byte; run again, it completes. So does a run over what an interrupted import
// of an earlier build left: a node without its companions.
TEST_F(ImportTest, AFailedWriteLeavesTheStoreAsItWasAndARerunCompletes) {
  // A trial run on a separate store counts the writes of one import. The same host and clock are
  // used in the loop, so write number k there corresponds to write k here.
  long writes = 0;
  {
    StoreEnv env;
    const long before = env.store->Writes();
    ASSERT_TRUE(ImportService(env.store, host_, host_, testsupport::TestClock()).ImportLive(ctx_));
    writes = env.store->Writes() - before;
  }
  // With a count of zero the loop would pass without testing anything. Two nodes with their
  // companion records, two rules and an audit entry need more than ten.
  ASSERT_GT(writes, 10);
  for (long k = 0; k < writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes) + " fails");
    // A new store for each position keeps the runs independent; otherwise a completed rerun would
    // turn the next import into an update with other writes.
    StoreEnv env;
    ImportService svc(env.store, host_, host_, testsupport::TestClock());
    const auto before = env.Dump();
    env.store->FailWriteAt(k);
    auto failed = svc.ImportLive(ctx_);
    ASSERT_FALSE(failed);
    // Checks for the injected error itself, so an import that happened to fail for another reason
    // does not pass as a result of this write.
    EXPECT_TRUE(base::Is(failed.error(), testsupport::ErrInjected)) << failed.error().Text();
    EXPECT_EQ(env.Dump(), before);
    env.store->FailWriteAt(-1);
    auto rerun = svc.ImportLive(ctx_);
    ASSERT_TRUE(rerun) << rerun.error().Text();
    // Both nodes count as new on the rerun, which again shows that the failed run left nothing
    // behind, not even a node record.
    EXPECT_EQ(rerun->imported_nodes, 2);
  }

  // Has neither companions nor timestamps. The import treats it as a stored node, raises version 1
  // to 2 and creates what is missing, while the absent depot is counted as imported.
  domain::Node half;
  half.ID = "sstp_office";
  half.Version = 1;
  ASSERT_TRUE(env_.nodes->Save(ctx_, half));
  auto repaired = Import(kFirst);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(repaired->updated_nodes, 1);
  EXPECT_EQ(repaired->imported_nodes, 1);
  EXPECT_EQ(env_.nodes->Get(ctx_, "sstp_office")->Version, 2);
  EXPECT_EQ(env_.nodes->Get(ctx_, "sstp_office")->CreatedAt, kFirst);  // was zero
  EXPECT_TRUE(env_.services->GetByNode(ctx_, "sstp_office"));
  EXPECT_TRUE(env_.monitors->GetByNode(ctx_, "sstp_office"));
}

}  // namespace
}  // namespace usecase::system
