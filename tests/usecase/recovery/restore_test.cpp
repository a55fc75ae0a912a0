// Export and restore against real store files: a document restored into a fresh controller
// exports byte for byte as it was; the plan of a changed document, in both modes; what each mode
// leaves; documents that are tampered with or fail a check are refused whole, nothing written,
// whichever write of the restore fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "domain/values.h"
#include "support/store_env.h"
#include "usecase/recovery/document.h"
#include "usecase/safeguard/forward_guard.h"
#include "usecase/recovery/seeded_controller.h"
#include "usecase/system/snapshot.h"

namespace usecase::recovery {
namespace {

using testsupport::SeededController;

constexpr char kKey[] = "signing-key";

ConfigDocument read(const SealedDocument& sealed) {
  auto doc = ReadDocument(sealed.text);
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? *doc : ConfigDocument{};
}

port::SnapshotNode& nodeOf(ConfigDocument& doc, std::string_view id) {
  auto it = std::find_if(doc.nodes.begin(), doc.nodes.end(),
                         [&](const port::SnapshotNode& n) { return n.node.ID == id; });
  EXPECT_NE(it, doc.nodes.end()) << id;
  return *it;
}

std::vector<std::string> jobTypes(const RestorePlan& plan) {
  std::vector<std::string> types;
  for (const PlannedJob& j : plan.jobs) types.push_back(j.job_type + " " + j.target_id);
  return types;
}

bool mentions(const std::vector<std::string>& problems, std::string_view text) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

TEST(RestoreTest, AnExportRestoredIntoAFreshControllerExportsTheSame) {
  SeededController source(kKey);
  source.Seed();
  const SealedDocument exported = source.Export();
  EXPECT_EQ(exported.hash, system::snapshotHash(exported.text));
  EXPECT_EQ(exported.signature, system::signSnapshotHash(exported.hash, kKey));
  EXPECT_NE(exported.text.find("office-pass"), std::string::npos) << "a restore needs the secrets";

  SeededController fresh(kKey);
  RestoreOutcome out = fresh.Restore(exported, RestoreMode::kMerge, false);
  ASSERT_TRUE(out.problems.empty()) << out.problems.front();
  EXPECT_TRUE(out.signature_checked);
  EXPECT_EQ(out.plan.nodes.add,
            (std::vector<std::string>{"sstp_branch", "sstp_office", "sstp_old"}));
  EXPECT_EQ(out.plan.nat_rules.add.size(), 2u);
  EXPECT_TRUE(out.plan.network_access_policy.change);
  // The archived node gets no job; one NAT apply and one access apply follow the node jobs.
  EXPECT_EQ(jobTypes(out.plan),
            (std::vector<std::string>{"node.create sstp_branch", "node.create sstp_office",
                                      "nat.apply global", "network.access.apply wifi_ap:wlan0"}));
  ASSERT_EQ(out.jobs.size(), 4u);
  auto audit = fresh.env.audits->List(fresh.ctx);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].Action, kAuditSystemRestore);
  EXPECT_EQ((*audit)[0].ObjectID, exported.hash);
  EXPECT_EQ((*audit)[0].ID, out.audit_id);
  auto office = fresh.env.aggregates->Load(fresh.ctx, "sstp_office");
  ASSERT_TRUE(office);
  EXPECT_EQ(office->runtime->EffectiveStatus, domain::kStatusPendingApply);
  EXPECT_EQ(fresh.env.aggregates->Load(fresh.ctx, "sstp_old")->runtime->EffectiveStatus,
            domain::kStatusArchived);

  // The same moment, the same installation: the very same bytes, hash and signature.
  fresh.clock->Set(source.clock->Now());
  const SealedDocument again = fresh.Export();
  EXPECT_EQ(again.text, exported.text);
  EXPECT_EQ(again.hash, exported.hash);
  EXPECT_EQ(again.signature, exported.signature);

  // Restoring it once more changes nothing and writes nothing.
  const auto stored = fresh.env.Dump();
  RestoreOutcome twice = fresh.Restore(exported, RestoreMode::kReplace, false);
  EXPECT_TRUE(twice.problems.empty());
  EXPECT_TRUE(twice.plan.Empty());
  EXPECT_EQ(twice.plan.nodes.unchanged, 3);
  EXPECT_TRUE(twice.audit_id.empty());
  EXPECT_EQ(fresh.env.Dump(), stored);
}

// A document that differs from the store in every way a plan can tell: a node changed, one
// added, one left out; a port forward changed, one left out; the policy changed.
class ChangedDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_.Seed();
    doc_ = read(ctl_.Export());
    nodeOf(doc_, "sstp_office").node.Host = "vpn2.office.example";
    nodeOf(doc_, "sstp_office").route->RemoteGateway = "10.20.0.254";
    port::SnapshotNode added = nodeOf(doc_, "sstp_branch");
    added.node.ID = "sstp_depot";
    added.node.Code = "depot";
    added.service->ID = "sstp_depot:service";
    added.service->NodeID = "sstp_depot";
    added.service->SystemdUnitName = "sstpDepot.service";
    added.route->ID = "sstp_depot:route";
    added.route->NodeID = "sstp_depot";
    added.route->RemoteSubnet = "10.50.0.0/24";
    added.monitor_policy->ID = "sstp_depot:monitor";
    added.monitor_policy->NodeID = "sstp_depot";
    doc_.nodes.erase(std::remove_if(doc_.nodes.begin(), doc_.nodes.end(),
                                    [](const auto& n) { return n.node.ID == "sstp_branch"; }),
                     doc_.nodes.end());
    doc_.nodes.push_back(added);
    kept_rule_ = doc_.nat_rules[0].ID;
    dropped_rule_ = doc_.nat_rules[1].ID;
    doc_.nat_rules[0].ExternalPort = 8081;
    doc_.nat_rules.pop_back();
    doc_.network_access_policy.WiFiChannel = 11;
  }

  SeededController ctl_;
  ConfigDocument doc_;
  std::string kept_rule_, dropped_rule_;
};

TEST_F(ChangedDocumentTest, ADryRunAnswersThePlanInEitherModeAndWritesNothing) {
  const SealedDocument sealed = Seal(doc_, "");
  const auto before = ctl_.env.Dump();

  RestoreOutcome merge = ctl_.Restore(sealed, RestoreMode::kMerge, true);
  ASSERT_TRUE(merge.problems.empty()) << merge.problems.front();
  EXPECT_TRUE(merge.dry_run);
  EXPECT_EQ(merge.plan.nodes.add, std::vector<std::string>{"sstp_depot"});
  ASSERT_EQ(merge.plan.nodes.change.size(), 1u);
  EXPECT_EQ(merge.plan.nodes.change[0].id, "sstp_office");
  EXPECT_EQ(merge.plan.nodes.change[0].fields,
            (std::vector<std::string>{"host", "route.remote_gateway"}));
  EXPECT_TRUE(merge.plan.nodes.remove.empty());
  EXPECT_EQ(merge.plan.nodes.unchanged, 1);  // the archived one
  ASSERT_EQ(merge.plan.nat_rules.change.size(), 1u);
  EXPECT_EQ(merge.plan.nat_rules.change[0].id, kept_rule_);
  EXPECT_EQ(merge.plan.nat_rules.change[0].fields, std::vector<std::string>{"external_port"});
  EXPECT_TRUE(merge.plan.nat_rules.archive.empty());
  EXPECT_TRUE(merge.plan.network_access_policy.change);
  EXPECT_EQ(merge.plan.network_access_policy.fields, std::vector<std::string>{"wifi_channel"});
  EXPECT_EQ(jobTypes(merge.plan),
            (std::vector<std::string>{"node.update sstp_office", "node.create sstp_depot",
                                      "nat.apply global", "network.access.apply wifi_ap:wlan0"}));
  EXPECT_TRUE(merge.jobs.empty());

  RestoreOutcome replace = ctl_.Restore(sealed, RestoreMode::kReplace, true);
  ASSERT_TRUE(replace.problems.empty()) << replace.problems.front();
  EXPECT_EQ(replace.plan.nodes.remove, std::vector<std::string>{"sstp_branch"});
  EXPECT_EQ(replace.plan.nat_rules.archive, std::vector<std::string>{dropped_rule_});
  EXPECT_EQ(jobTypes(replace.plan).front(), "node.delete sstp_branch");
  EXPECT_EQ(ctl_.env.Dump(), before);
}

TEST_F(ChangedDocumentTest, MergeKeepsWhatTheDocumentLacksAndReplaceRemovesIt) {
  SeededController twin;
  twin.Seed();
  const SealedDocument sealed = Seal(doc_, "");

  RestoreOutcome merged = ctl_.Restore(sealed, RestoreMode::kMerge, false);
  ASSERT_TRUE(merged.problems.empty()) << merged.problems.front();
  RestoreOutcome replaced = twin.Restore(sealed, RestoreMode::kReplace, false);
  ASSERT_TRUE(replaced.problems.empty()) << replaced.problems.front();

  // Both took the document's changes.
  for (SeededController* c : {&ctl_, &twin}) {
    auto office = c->env.aggregates->Load(c->ctx, "sstp_office");
    ASSERT_TRUE(office);
    EXPECT_EQ(office->node.Host, "vpn2.office.example");
    EXPECT_EQ(office->node.Version, 2);
    EXPECT_EQ(office->route->RemoteGateway, "10.20.0.254");
    EXPECT_EQ(office->runtime->LastErrorCode, domain::kErrAwaitingApply);
    EXPECT_TRUE(c->env.aggregates->Load(c->ctx, "sstp_depot"));
    EXPECT_EQ(c->env.nat_rules->Get(c->ctx, kept_rule_)->ExternalPort, 8081);
    EXPECT_EQ(c->env.nat_rules->Get(c->ctx, kept_rule_)->VerificationStatus,
              domain::kVerifyPendingApply);
    EXPECT_EQ(c->env.policies->Get(c->ctx)->WiFiChannel, 11);
    EXPECT_EQ(c->env.policies->Get(c->ctx)->WiFiPSK, "wifi-pass-123");
  }
  // Merge left the rest alone.
  auto branch = ctl_.env.aggregates->Load(ctl_.ctx, "sstp_branch");
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->runtime->LastErrorCode, domain::kErrAwaitingApply);  // as its create left it
  EXPECT_EQ(ctl_.env.nat_rules->Get(ctl_.ctx, dropped_rule_)->LifecycleStatus, domain::kRuleActive);
  // Replace scheduled the node's deletion and archived its forward.
  auto gone = twin.env.aggregates->Load(twin.ctx, "sstp_branch");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->runtime->LastErrorCode, domain::kErrAwaitingDelete);
  auto archived = twin.env.nat_rules->Get(twin.ctx, dropped_rule_);
  EXPECT_EQ(archived->LifecycleStatus, domain::kRuleArchived);
  EXPECT_FALSE(archived->Enabled);
  auto jobs = twin.env.jobs->ListWithStatus(twin.ctx, domain::kJobPending);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(std::any_of(jobs->begin(), jobs->end(), [](const domain::Job& j) {
    return j.JobType == domain::kJobNodeDelete && j.TargetID == "sstp_branch";
  }));
}

// Whichever write of the restore fails, the store holds exactly what it held before.
TEST_F(ChangedDocumentTest, AFailedWriteLeavesTheStoreAsItWas) {
  const SealedDocument sealed = Seal(doc_, "");
  const auto before = ctl_.env.Dump();
  const long start = ctl_.env.store->Writes();
  ASSERT_TRUE(ctl_.Restore(sealed, RestoreMode::kReplace, true).problems.empty());
  SeededController probe;
  probe.Seed();
  const long probe_start = probe.env.store->Writes();
  ASSERT_TRUE(probe.Restore(sealed, RestoreMode::kReplace, false).problems.empty());
  const long writes = probe.env.store->Writes() - probe_start;
  ASSERT_GT(writes, 5);
  EXPECT_EQ(ctl_.env.store->Writes(), start) << "a dry run writes nothing";
  for (long k = 0; k < writes; ++k) {
    ctl_.env.store->FailWriteAt(k);
    auto out = ctl_.restorer.Restore(
        ctl_.ctx, {.document = sealed.text, .hash = sealed.hash, .mode = RestoreMode::kReplace});
    EXPECT_FALSE(out) << "write " << k;
    EXPECT_EQ(ctl_.env.Dump(), before) << "write " << k;
  }
  ctl_.env.store->FailWriteAt(-1);
}

// A document is refused whole, with its problems, whatever is wrong with it; nothing is written,
// neither by a dry run nor by a restore.
TEST(RestoreTest, ATamperedOrInvalidDocumentIsRefusedWithNothingWritten) {
  SeededController ctl(kKey);
  ctl.Seed();
  const SealedDocument good = ctl.Export();
  const ConfigDocument doc = read(good);
  auto signed_as = [](ConfigDocument d) { return Seal(d, kKey); };
  struct Case {
    std::string name;
    SealedDocument sealed;
    std::string problem;
  };
  std::vector<Case> cases;
  {
    SealedDocument s = good;
    s.hash[0] = s.hash[0] == 'a' ? 'b' : 'a';
    cases.push_back({"a hash that is not the document's", s, "hash does not match the document"});
  }
  {
    SealedDocument s = good;
    s.signature = system::signSnapshotHash(s.hash, "another-key");
    cases.push_back({"a signature of another key", s, "signature does not match"});
  }
  {
    SealedDocument s = good;
    s.signature.clear();
    cases.push_back({"no signature", s, "signature is required"});
  }
  {
    SealedDocument s = good;
    const size_t at = s.text.find("vpn.office.example");
    s.text.replace(at, 3, "evl");
    cases.push_back({"one field changed", s, "hash does not match the document"});
  }
  {
    ConfigDocument d = doc;
    nodeOf(d, "sstp_office").node.Host = "evil.example";
    SealedDocument s = Seal(d, "");
    s.signature = good.signature;
    cases.push_back({"one field changed and hashed again", s, "signature does not match"});
  }
  {
    ConfigDocument d = doc;
    nodeOf(d, "sstp_office").node.Host = "two words";
    nodeOf(d, "sstp_branch").route->RemoteSubnet = "10.30.0.7/24";
    d.nat_rules[0].ExternalPort = 0;
    cases.push_back(
        {"records that fail their checks", signed_as(d), "nodes[1] (sstp_office): host"});
  }
  {
    ConfigDocument d = doc;
    d.version = "v2";
    cases.push_back(
        {"another version", signed_as(d),
         "document version \"v2\" is not supported: this controller reads version \"v1\""});
  }
  {
    SealedDocument s = good;
    s.text.insert(1, R"("colour":"red",)");
    cases.push_back({"a key no document has", s, "unknown field \"colour\""});
  }
  {
    SealedDocument s = good;
    s.text = "not json";
    cases.push_back({"no JSON at all", s, "document: "});
  }
  const auto before = ctl.env.Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool dry_run : {true, false}) {
      RestoreOutcome out = ctl.Restore(c.sealed, RestoreMode::kReplace, dry_run);
      ASSERT_FALSE(out.problems.empty());
      EXPECT_TRUE(mentions(out.problems, c.problem)) << out.problems.front();
      EXPECT_TRUE(out.jobs.empty());
      EXPECT_TRUE(out.audit_id.empty());
      EXPECT_EQ(ctl.env.Dump(), before);
    }
  }
  // Every bad record is named, not only the first.
  ConfigDocument d = doc;
  nodeOf(d, "sstp_office").node.Host = "two words";
  nodeOf(d, "sstp_branch").route->RemoteSubnet = "10.30.0.7/24";
  d.nat_rules[0].ExternalPort = 0;
  RestoreOutcome out = ctl.Restore(signed_as(d), RestoreMode::kMerge, true);
  EXPECT_EQ(out.problems.size(), 3u);
  EXPECT_TRUE(mentions(out.problems, "nodes[0] (sstp_branch): remote_subnet must be the network"));
  EXPECT_TRUE(
      mentions(out.problems, "nat_rules[0] (" + d.nat_rules[0].ID + "): invalid port range"));
}

// Checks that need the store: a subnet a stored node outside the document holds, a forward
// whose node the restore does not leave, two forwards on one binding. Subnets that move between
// nodes of the document are no conflict.
TEST(RestoreTest, ChecksAgainstTheStore) {
  SeededController ctl;
  ctl.Seed();
  const ConfigDocument doc = read(ctl.Export());
  {
    ConfigDocument d = doc;
    std::swap(nodeOf(d, "sstp_office").route->RemoteSubnet,
              nodeOf(d, "sstp_branch").route->RemoteSubnet);
    d.nat_rules.clear();  // their destinations moved with the subnets
    RestoreOutcome out = ctl.Restore(Seal(d, ""), RestoreMode::kMerge, false);
    ASSERT_TRUE(out.problems.empty()) << out.problems.front();
    EXPECT_EQ(ctl.env.aggregates->Load(ctl.ctx, "sstp_office")->route->RemoteSubnet,
              "10.30.0.0/24");
    EXPECT_EQ(ctl.env.aggregates->Load(ctl.ctx, "sstp_branch")->route->RemoteSubnet,
              "10.20.0.0/24");
  }
  const ConfigDocument now = read(ctl.Export());
  struct Case {
    std::string name;
    RestoreMode mode;
    std::function<void(ConfigDocument&)> change;
    std::string problem;
  } cases[] = {
      {"a subnet a node outside the document holds", RestoreMode::kMerge,
       [](ConfigDocument& d) {
         d.nodes.erase(std::remove_if(d.nodes.begin(), d.nodes.end(),
                                      [](const auto& n) { return n.node.ID == "sstp_branch"; }),
                       d.nodes.end());
         nodeOf(d, "sstp_office").route->RemoteSubnet = "10.20.0.0/24";
       },
       "route.remote_subnet \"10.20.0.0/24\" is held by stored node sstp_branch"},
      {"the same, being deleted", RestoreMode::kReplace,
       [](ConfigDocument& d) {
         d.nodes.erase(std::remove_if(d.nodes.begin(), d.nodes.end(),
                                      [](const auto& n) { return n.node.ID == "sstp_branch"; }),
                       d.nodes.end());
         nodeOf(d, "sstp_office").route->RemoteSubnet = "10.20.0.0/24";
       },
       "which this restore deletes"},
      {"a forward to a node the restore deletes", RestoreMode::kReplace,
       [](ConfigDocument& d) {
         domain::NATRule r = d.nat_rules.empty() ? domain::NATRule{} : d.nat_rules[0];
         r.ID = "nat_extra";
         r.NodeID = "sstp_gone";
         r.LifecycleStatus = "active";
         r.VerificationStatus = "applied";
         r.ExternalIP = "203.0.113.9";
         r.ExternalPort = r.DestinationPort = 99;
         r.Protocol = "tcp";
         r.DestinationIP = "10.1.1.1";
         d.nat_rules.push_back(r);
       },
       "node sstp_gone is not among the nodes the restore leaves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDocument d = now;
    c.change(d);
    const auto before = ctl.env.Dump();
    RestoreOutcome out = ctl.Restore(Seal(d, ""), c.mode, false);
    EXPECT_TRUE(mentions(out.problems, c.problem))
        << (out.problems.empty() ? "no problem" : out.problems.front());
    EXPECT_EQ(ctl.env.Dump(), before);
  }
}

// A forward that would take ssh or the API's own port is refused as its create would refuse it,
// unless the restore says "force"; one stored already is no new catch.
TEST(RestoreTest, TheForwardGuardHoldsForRestoredForwards) {
  SeededController source;
  source.Seed();
  ConfigDocument doc = read(source.Export());
  doc.nat_rules[0].ExternalPort = 22;
  doc.nat_rules[1].ExternalPort = 8080;
  const SealedDocument sealed = Seal(doc, "");
  SeededController ctl;
  RestoreService guarded(ctl.env.store, ctl.clock, "", nullptr,
                         std::make_shared<safeguard::ForwardGuard>(8080, nullptr));
  RestoreInput in{.document = sealed.text, .hash = sealed.hash};
  auto refused = guarded.Restore(ctl.ctx, in);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->problems.size(), 2u);
  EXPECT_TRUE(mentions(refused->problems, "nat_rules[0] (" + doc.nat_rules[0].ID +
                                              "): forward refused"))
      << refused->problems.front();
  EXPECT_TRUE(ctl.env.nodes->List(ctl.ctx)->empty()) << "nothing was written";
  in.force = true;
  auto forced = guarded.Restore(ctl.ctx, in);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->problems.empty()) << forced->problems.front();
  // Stored now: restoring them again catches nothing anew.
  in.force = false;
  in.mode = RestoreMode::kReplace;
  auto again = guarded.Restore(ctl.ctx, in);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->problems.empty()) << again->problems.front();
}

}  // namespace
}  // namespace usecase::recovery
