// The port forward commands and actions against a real store, an in-process node host and NAT
// table: the records they write, every refusal (which writes nothing), live rules turned into
// patches, the binding a moved forward replaces, and one transaction per command.
#include "usecase/nat/command_service.h"

#include <gtest/gtest.h>

#include "nat_env.h"
#include "storage/repository/errors.h"
#include "usecase/nat/desired_state.h"
#include "usecase/nat/errors.h"
#include "usecase/nat/live_rules.h"

namespace usecase::nat {
namespace {

using testsupport::TestNow;

// One forward as the host's table would hold it; the tests use it as a rule that has no stored
// record.
const std::string kLive80 =
    "*nat\n:PREROUTING ACCEPT [0:0]\n"
    "-A PREROUTING -p tcp -d 203.0.113.5/32 --dport 80 -j DNAT --to-destination 10.10.0.9:80\n"
    "COMMIT";
// A live rule's ID is made of its own fields: protocol, external IP with its prefix length,
// external port, destination IP and port. If a part of the line above changes, this ID must change
// with it or the lookups find nothing.
const std::string kLive80ID = "nat_live|tcp|203.0.113.5/32|80|10.10.0.9|80";

class NATCommandTest : public NATEnv {
 protected:
  void SetUp() override { SeedNode("sstp_office", "10.10.0.0/24"); }
};

// The input is padded and in mixed case so that the stored record shows what is normalised: name,
// node, protocol and external IP are trimmed, and the protocol is lowered. The job is already
// succeeded with equal start and finish times, because storing the rule is all the work a create
// has.
TEST_F(NATCommandTest, CreateStoresAPatchAFinishedJobAndAnAuditEntry) {
  CreateInput in = Forward(8554);
  in.NodeID = " sstp_office ";
  in.Name = " Camera ";
  in.Protocol = " TCP ";
  in.ExternalIP = " 203.0.113.5/32 ";  // a prefix length stays one token
  domain::Job job = MustCreate(in);
  // One instant names all three records: job_, nat_patch_ and audit_ are followed by the same
  // nanosecond count, which lets the test work the IDs out beforehand.
  const std::string n = std::to_string(TestNow().UnixNano());
  EXPECT_EQ(job.ID, "job_" + n);
  EXPECT_EQ(job.JobType, "nat.create");
  EXPECT_EQ(job.TargetType, "nat_rule");
  EXPECT_EQ(job.TargetID, "nat_patch_" + n);
  EXPECT_EQ(job.Status, "succeeded");
  EXPECT_EQ(job.StartedAt, TestNow());
  EXPECT_EQ(job.FinishedAt, TestNow());
  EXPECT_EQ(job.Version, 1);

  domain::NATRule r = StoredRule("nat_patch_" + n);
  EXPECT_EQ(r.NodeID, "sstp_office");
  EXPECT_EQ(r.Name, "Camera");
  EXPECT_EQ(r.Protocol, "tcp");
  EXPECT_EQ(r.ExternalIP, "203.0.113.5/32");
  EXPECT_EQ(r.ExternalPort, 8554);
  // The sort order is taken from the external port, not from the input.
  EXPECT_EQ(r.SortOrder, 8554);
  EXPECT_EQ(r.DestinationIP, "10.10.0.5");
  EXPECT_EQ(r.DestinationPort, 554);
  EXPECT_EQ(r.Purpose, "rtsp");
  EXPECT_EQ(r.Comment, "front door");
  EXPECT_EQ(r.LifecycleStatus, "active");
  EXPECT_EQ(r.VerificationStatus, "pending_apply");
  // A new forward takes the place of nothing, so it carries no binding to remove from the host and
  // no live rule as its source.
  EXPECT_FALSE(hasOriginalBinding(r));
  EXPECT_TRUE(r.PatchSourceID.empty());
  EXPECT_EQ(r.Version, 1);

  auto audits = *s_.audits->List(ctx_);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ID, "audit_" + n);
  EXPECT_EQ(audits[0].Action, "nat.create");
  EXPECT_EQ(audits[0].ObjectType, "nat_rule");
  EXPECT_EQ(audits[0].ObjectID, "nat_patch_" + n);
  EXPECT_EQ(audits[0].Result, "accepted");
  // A command never changes the host.
  EXPECT_TRUE(nat_->Calls("apply-nat").empty());
}

// Each row breaks one rule of a create, and the store is compared as a whole at the end, so a
// rule, job or audit entry left behind by a refusal would show. A destination with a leading blank
// is refused, whereas the create test above has its padded external IP trimmed.
TEST_F(NATCommandTest, RefusalsWriteNothing) {
  // Neither of these nodes has a stored subnet. For sstp_bare the host offers none either, which
  // gives the store's not-found; for sstp_odd the host reports one that cannot be parsed, which
  // gives an error of its own.
  SeedNode("sstp_bare", "");
  SeedNode("sstp_odd", "");
  nodes_->SetNodes({testsupport::LiveNode("sstp_odd", "sstpOdd.service", "active", "garbage")});
  // Starts from a forward that would be accepted and changes one field, so the refusal can only
  // come from that field.
  auto with = [](std::function<void(CreateInput&)> change) {
    CreateInput in = Forward(8554);
    change(in);
    return in;
  };
  // The message is compared as a prefix, so a row need not repeat the full text.
  struct Case {
    CreateInput in;
    std::string message;  // "" when the store's not-found is expected
  } cases[] = {
      {with([](auto& in) { in.NodeID = "  "; }), "node_id is required"},
      {with([](auto& in) { in.DestinationIP = ""; }), "destination_ip is required"},
      {with([](auto& in) { in.DestinationIP = " 10.10.0.5"; }), "invalid destination_ip"},
      {with([](auto& in) { in.DestinationIP = "10.11.0.5"; }),
       "destination_ip is outside node subnet"},
      {with([](auto& in) { in.NodeID = "sstp_nowhere"; }), ""},
      {with([](auto& in) { in.NodeID = "sstp_bare"; }), ""},
      {with([](auto& in) { in.NodeID = "sstp_odd"; }), "invalid node route subnet"},
      {with([](auto& in) { in.ExternalPort = 0; }), "invalid port range"},
      {with([](auto& in) { in.ExternalPort = 65536; }), "invalid port range"},
      {with([](auto& in) { in.DestinationPort = 0; }), "invalid port range"},
      {with([](auto& in) { in.DestinationPort = 65536; }), "invalid port range"},
      {with([](auto& in) { in.ExternalIP = "203.0.113.5\n-A PREROUTING -j ACCEPT"; }),
       "external_ip must be"},
      {with([](auto& in) { in.ExternalIP = "203.0.113.5 10.0.0.1"; }), "external_ip must be"},
      {with([](auto& in) { in.ExternalIP = ""; }), "external_ip must be"},
      {with([](auto& in) { in.ExternalIP = "host.example.net"; }), "external_ip must be"},
      {with([](auto& in) { in.Protocol = "tcp\n-A"; }), "protocol must be"},
      {with([](auto& in) { in.Protocol = "t cp"; }), "protocol must be"},
      {with([](auto& in) { in.Protocol = "\"tcp"; }), "protocol must be"},
      {with([](auto& in) { in.Protocol = std::string(33, 'x'); }), "protocol must be"},
      // Only what a DNAT port forward of the IPv4 table can use.
      {with([](auto& in) { in.Protocol = "-j"; }), "protocol must be tcp or udp"},
      {with([](auto& in) { in.Protocol = "icmp"; }), "protocol must be tcp or udp"},
      {with([](auto& in) { in.Protocol = "all"; }), "protocol must be tcp or udp"},
      {with([](auto& in) { in.Protocol = "6"; }), "protocol must be tcp or udp"},
      {with([](auto& in) { in.ExternalIP = "::1"; }), "external_ip must be an IPv4 address"},
      {with([](auto& in) { in.ExternalIP = "2001:db8::/64"; }),
       "external_ip must be an IPv4 address"},
      {with([](auto& in) { in.DestinationIP = "fd00::5"; }),
       "destination_ip must be an IPv4 address"},
      {with([](auto& in) { in.Name = std::string(201, 'n'); }), "name must be at most 200"},
      {with([](auto& in) { in.Comment = std::string(1001, 'c'); }), "comment must be at most 1000"},
      {with([](auto& in) { in.Purpose = std::string(65, 'p'); }), "purpose must be at most 64"},
  };
  // Taken after the nodes are seeded, since those writes must not count as a difference.
  const auto before = s_.Dump();
  for (const Case& c : cases) {
    auto job = Tick(cmd_.Create(ctx_, c.in));
    ASSERT_FALSE(job) << c.message;
    if (c.message.empty()) {
      EXPECT_TRUE(base::Is(job.error(), repository::ErrNotFound)) << job.error().Text();
    } else {
      EXPECT_TRUE(job.error().Text().starts_with(c.message)) << job.error().Text();
    }
  }
  EXPECT_EQ(s_.Dump(), before);
  // The bounds themselves pass; a subnet only the host knows serves as well.
  nodes_->SetNodes(
      {testsupport::LiveNode("sstp_bare", "sstpBare.service", "active", "10.30.0.0/24")});
  // Across these creates the ports 1 and 65535 are used and the name has exactly 200 characters:
  // the limits are inclusive.
  CreateInput edge = Forward(1);
  edge.DestinationPort = 65535;
  edge.Name = std::string(200, 'n');
  MustCreate(edge);
  edge = Forward(65535, "10.30.0.7");
  edge.NodeID = "sstp_bare";
  // An empty protocol is accepted on create, unlike an unknown one.
  edge.Protocol = "";
  MustCreate(edge);
  edge = Forward(2);
  edge.Protocol = " UDP ";
  // A whole network is allowed as the external address, not just a single host.
  edge.ExternalIP = "203.0.113.0/24";
  MustCreate(edge);
}

// A live rule has no record to change, so the first update or archive of one stores a new patch
// that points back to it. From then on the patch is addressed by its own ID.
TEST_F(NATCommandTest, UpdatesAndArchivesLiveRulesAsNewPatches) {
  nat_->SetLiveRender(kLive80);
  nodes_->SetNodes(
      {testsupport::LiveNode("sstp_office", "sstpOffice.service", "active", "10.10.0.0/24")});
  // A live rule has version 1.
  auto stale = Tick(cmd_.Update(ctx_, kLive80ID, {.Version = 2, .Name = "x"}));
  // The mismatch has to be seen before a patch exists, so the update below can still start from
  // version 1.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrVersionMismatch));

  // Only the port is given; the other values of the patch come from the live line.
  domain::Job job = *Tick(cmd_.Update(ctx_, kLive80ID, {.Version = 1, .ExternalPort = 8080}));
  domain::NATRule patch = StoredRule(job.TargetID);
  EXPECT_TRUE(patch.ID.starts_with("nat_patch_"));
  EXPECT_EQ(patch.PatchSourceID, kLive80ID);
  EXPECT_EQ(patch.NodeID, "sstp_office");  // inferred from the destination
  EXPECT_EQ(patch.ExternalPort, 8080);
  EXPECT_EQ(patch.SortOrder, 8080);
  // The original binding is what the host still has open, port 80 here, while ExternalPort holds
  // the wanted 8080. An apply needs both: one to remove, one to add.
  EXPECT_EQ(patch.OriginalExternalIP, "203.0.113.5/32");
  EXPECT_EQ(patch.OriginalExternalPort, 80);
  EXPECT_EQ(patch.OriginalProtocol, "tcp");
  EXPECT_EQ(patch.Purpose, "live");
  EXPECT_EQ(patch.Comment, "live iptables rule");
  EXPECT_EQ(patch.VerificationStatus, "pending_apply");
  EXPECT_EQ(patch.Version, 1);

  // A second update of the patch changes the stored record and keeps the original binding.
  job = *Tick(cmd_.Update(ctx_, patch.ID, {.Version = 1, .ExternalPort = 8081, .Protocol = "  "}));
  // The same record is changed this time; a second patch would leave two records for one live
  // rule.
  EXPECT_EQ(job.TargetID, patch.ID);
  patch = StoredRule(patch.ID);
  EXPECT_EQ(patch.ExternalPort, 8081);
  // A blank protocol in an update leaves the stored one as it is.
  EXPECT_EQ(patch.Protocol, "tcp");
  // Still 80 and not 8080: the step to 8080 was never applied, so port 80 is the one open on the
  // host.
  EXPECT_EQ(patch.OriginalExternalPort, 80);
  EXPECT_EQ(patch.Version, 2);

  // Archiving a live rule stores an archived, disabled patch, and the rule leaves the desired
  // state.
  const std::string live443 =
      "-A PREROUTING -p tcp -d 203.0.113.5/32 --dport 443 -j DNAT --to-destination 10.10.0.8:443";
  // Replaces the whole table, so the port 80 rule is no longer live from here on.
  nat_->SetLiveRender("*nat\n" + live443 + "\nCOMMIT");
  const std::string id443 = "nat_live|tcp|203.0.113.5/32|443|10.10.0.8|443";
  job = *Tick(cmd_.Archive(ctx_, id443, {.Version = 1}));
  domain::NATRule archived = StoredRule(job.TargetID);
  EXPECT_EQ(archived.LifecycleStatus, "archived");
  EXPECT_FALSE(archived.Enabled);
  // Tick moves the clock on by one millisecond after the call, so the time of the archive is one
  // millisecond before now.
  EXPECT_EQ(archived.DeletedAt, clock_->Now().Add(-std::chrono::milliseconds(1)));
  // The host's table still contains the 443 line, so its absence from the render can only come
  // from the archived patch.
  auto desired = *BuildDesiredRender(ctx_, s_.store.get(), nat_.get(), clock_->Now());
  EXPECT_EQ(desired.Render.find(live443), std::string::npos) << desired.Render;

  // The ID has the form of a live rule's but matches no line on the host.
  auto missing = cmd_.Update(ctx_, "nat_live|tcp|9.9.9.9|1|10.10.0.1|1", {.Version = 1});
  ASSERT_FALSE(missing);
  // The two errors share their text but not their identity. Code that tells them apart must use
  // base::Is with ErrRuleNotFound; comparing texts, or testing for the repository's error, gives
  // the wrong answer.
  EXPECT_TRUE(base::Is(missing.error(), ErrRuleNotFound));
  EXPECT_EQ(missing.error().Text(), "repository: not found");
  EXPECT_FALSE(base::Is(missing.error(), repository::ErrNotFound));
}

// First the refusals, all against version 1, then the difference between a field that is left
// alone and one that is set. The update's fields are optional: a port of 0 is a value that was
// given and is refused, not a sign that the port stays.
TEST_F(NATCommandTest, UpdateChecksWhatItStores) {
  domain::Job job = MustCreate(Forward(8554));
  const std::string id = job.TargetID;
  struct Case {
    UpdateInput in;
    std::string message;
  } cases[] = {
      {{.Version = 1, .ExternalPort = 0}, "invalid port range"},
      {{.Version = 1, .ExternalIP = "a b"}, "external_ip must be"},
      {{.Version = 1, .Protocol = "u\ndp"}, "protocol must be"},
      {{.Version = 1, .Protocol = "icmp"}, "protocol must be tcp or udp"},
      {{.Version = 1, .ExternalIP = "::1"}, "external_ip must be an IPv4 address"},
      {{.Version = 1, .DestinationIP = "fd00::1"}, "destination_ip must be an IPv4 address"},
      {{.Version = 1, .DestinationIP = "10.99.0.1"}, "destination_ip is outside node subnet"},
      {{.Version = 1, .Name = std::string(201, 'x')}, "name must be"},
      {{.Version = 1, .Comment = std::string(1001, 'x')}, "comment must be"},
      {{.Version = 1, .Purpose = std::string(65, 'x')}, "purpose must be"},
      {{.Version = 7}, "nat rule version mismatch"},
  };
  const auto before = s_.Dump();
  for (const Case& c : cases) {
    auto r = Tick(cmd_.Update(ctx_, id, c.in));
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().Text().starts_with(c.message)) << r.error().Text();
  }
  // Equality here also means the version is still 1, which the update further down relies on.
  EXPECT_EQ(s_.Dump(), before);
  // Values stored before these checks, or read from the host, stay: an update that leaves them
  // alone goes through, and one that sets them is checked.
  domain::NATRule old = StoredRule(id);
  old.Protocol = "sctp";
  old.ExternalIP = "2001:db8::5";
  old.DestinationIP = "10.10.0.6";
  ASSERT_TRUE(s_.nat_rules->Save(ctx_, old));
  job = *Tick(cmd_.Update(ctx_, id, {.Version = 1, .Name = "kept"}));
  EXPECT_EQ(StoredRule(id).Protocol, "sctp");
  EXPECT_EQ(StoredRule(id).ExternalIP, "2001:db8::5");
  // The value equals the stored one and is still refused: a field is checked because it is given,
  // not because it differs.
  auto reset = Tick(cmd_.Update(ctx_, id, {.Version = 2, .Protocol = "sctp"}));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Text(), "protocol must be tcp or udp");
  // Version 2 is still current since the refused update wrote nothing. The new address is accepted
  // while the stored protocol remains sctp, so the check covers the given field and not the whole
  // record.
  ASSERT_TRUE(Tick(cmd_.Update(ctx_, id, {.Version = 2, .ExternalIP = "203.0.113.9"})));
  auto gone = cmd_.Archive(ctx_, "nat_patch_1", {.Version = 1});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrRuleNotFound));
}

// A forward moved to another port after it was applied keeps the binding it leaves, so the next
// apply removes the old forward instead of leaving it open beside the new one.
TEST_F(NATCommandTest, AMovedForwardKeepsTheBindingItLeaves) {
  // Two ways to decide whether the old binding is kept: an applied rule keeps it without asking
  // the host, while one that was never applied keeps it only if the host's table gives a reason
  // to.
  const std::string id = MustCreate(Forward(8554)).TargetID;
  // Marking saves the rule, which raises its version to 2, and the update has to name that
  // version.
  MarkAll("applied");  // as the apply job leaves it
  ASSERT_TRUE(Tick(cmd_.Update(ctx_, id, {.Version = 2, .ExternalPort = 9554})));
  domain::NATRule r = StoredRule(id);
  EXPECT_EQ(r.ExternalPort, 9554);
  EXPECT_EQ(r.OriginalExternalIP, "203.0.113.5");
  EXPECT_EQ(r.OriginalExternalPort, 8554);
  EXPECT_EQ(r.OriginalProtocol, "tcp");

  // Not applied: kept only while the host holds a forward with that binding, or cannot say.
  struct Case {
    // When the host cannot be read the binding is kept as well. A binding kept needlessly names a
    // forward that is not there, while one dropped wrongly would leave an old port open.
    const char* name;
    std::string live;
    bool host_fails, want_kept;
  } cases[] = {
      {"binding not live", "", false, false},
      {"binding live",
       "*nat\n-A PREROUTING -p tcp -d 203.0.113.5 --dport 7000 -j DNAT --to-destination "
       "10.10.0.5:554\nCOMMIT",
       false, true},
      {"host cannot say", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 7000 is created anew for each case, which works only because the end of the loop
    // archives the previous forward.
    const std::string pending = MustCreate(Forward(7000)).TargetID;
    nat_->SetLiveRender(c.live);
    // The failure is switched on just for the update, the step that has to look at the host, and
    // off again before the next command.
    nat_->FailListRules(c.host_fails);
    ASSERT_TRUE(Tick(cmd_.Update(ctx_, pending, {.Version = 1, .ExternalPort = 7001})));
    nat_->FailListRules(false);
    // Zero stands for no original binding, which the port range keeps apart from a real port.
    EXPECT_EQ(StoredRule(pending).OriginalExternalPort, c.want_kept ? 7000 : 0);
    // Free the binding for the next case.
    ASSERT_TRUE(Tick(cmd_.Archive(ctx_, pending, {.Version = 2})));
  }
}

// Unlike the rule commands, an action only queues work: its job stays pending with no start time
// until a dispatcher picks it up. A rollback target is trimmed, and a blank one becomes latest,
// the same as RollbackLast.
TEST_F(NATCommandTest, ActionsQueueJobsWithTheirAuditEntries) {
  struct Case {
    std::function<base::Result<domain::Job>()> run;
    std::string type, target, reason;
  } cases[] = {
      {[&] { return act_.Apply(ctx_, "weekly"); }, "nat.apply", "global", "weekly"},
      {[&] { return act_.Apply(ctx_, ""); }, "nat.apply", "global", ""},
      {[&] { return act_.RollbackLast(ctx_, "oops"); }, "nat.rollback", "latest", "oops"},
      {[&] { return act_.Rollback(ctx_, "r", "  "); }, "nat.rollback", "latest", "r"},
      {[&] { return act_.Rollback(ctx_, "r", " /var/lib/x.rules "); }, "nat.rollback",
       "/var/lib/x.rules", "r"},
  };
  for (const Case& c : cases) {
    domain::Job job = *Tick(c.run());
    EXPECT_EQ(job.JobType, c.type);
    EXPECT_EQ(job.TargetType, "nat_ruleset");
    EXPECT_EQ(job.TargetID, c.target);
    EXPECT_EQ(job.Status, "pending");
    EXPECT_FALSE(job.StartedAt);
    auto audits = *s_.audits->List(ctx_);
    ASSERT_FALSE(audits.empty());
    // Dropping the four characters of "job_" leaves the number that the audit ID shares with its
    // job. The entry just written is found at index 0 in each round, so the list comes newest
    // first.
    EXPECT_EQ(audits[0].ID, "audit_" + job.ID.substr(4));
    EXPECT_EQ(audits[0].Action, c.type);
    EXPECT_EQ(audits[0].ObjectType, "nat_ruleset");
    // For an action the object ID holds the reason and not the target; the target is found on the
    // job.
    EXPECT_EQ(audits[0].ObjectID, c.reason);
  }
}

// Every NAT command and action writes in one transaction: with each of its writes failing in
// turn, it fails with the injected error and the store keeps every byte it had.
TEST_F(NATCommandTest, AFailedWriteLeavesTheStoreAsItWas) {
  // Stored before the first failure is armed, so that update and archive have a record to work on.
  const std::string stored = MustCreate(Forward(8554)).TargetID;
  nat_->SetLiveRender(kLive80);
  // The live rule's node is inferred from the host's node list.
  nodes_->SetNodes(
      {testsupport::LiveNode("sstp_office", "sstpOffice.service", "active", "10.10.0.0/24")});
  struct Scenario {
    const char* name;
    std::function<base::Status()> run;
  };
  // Drops the job and keeps only success or the error, so that commands and actions fit one
  // signature.
  auto status = [](const base::Result<domain::Job>& r) {
    return r ? base::Ok() : base::Status(r.error());
  };
  // Read anew at each run: failed attempts leave the version alone, but the update that finally
  // succeeds raises it, and archive must then name the new one.
  auto version = [&] { return StoredRule(stored).Version; };
  const Scenario scenarios[] = {
      {"create", [&] { return status(Tick(cmd_.Create(ctx_, Forward(9000)))); }},
      {"update",
       [&] {
         return status(Tick(cmd_.Update(ctx_, stored, {.Version = version(), .Name = "y"})));
       }},
      {"update a live rule",
       [&] { return status(Tick(cmd_.Update(ctx_, kLive80ID, {.Version = 1, .Name = "y"}))); }},
      {"archive", [&] { return status(Tick(cmd_.Archive(ctx_, stored, {.Version = version()}))); }},
      {"apply", [&] { return status(Tick(act_.Apply(ctx_, "why"))); }},
      {"rollback", [&] { return status(Tick(act_.Rollback(ctx_, "why", "x"))); }},
  };
  // The scenarios share one store and run in this order; archive comes after the updates because
  // it retires the stored rule.
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // k is the zero-based write that fails, and the loop ends with the first run that has no such
    // write. With a rule, a job and an audit entry as three writes, k = 0, 1 and 2 fail and k = 3
    // succeeds, so k ends as the number of writes.
    long k = 0;
    for (;; ++k) {
      // Taken again for each attempt, so every failed run is compared with the state just before
      // it.
      const auto before = s_.Dump();
      s_.store->FailWriteAt(k);
      base::Status st = sc.run();
      // Disarmed at once, so that a failure which was not reached cannot hit a later write.
      s_.store->FailWriteAt(-1);
      if (st) break;
      EXPECT_TRUE(base::Is(st.error(), testsupport::ErrInjected)) << st.error().Text();
      EXPECT_EQ(s_.Dump(), before) << "write " << k;
      // Stops the loop if a command keeps failing for a reason that does not go away with a higher
      // k.
      ASSERT_LT(k, 10);
    }
    // The rule (commands only), the job and the audit entry.
    EXPECT_GE(k, 2);
  }
}

}  // namespace
}  // namespace usecase::nat
