// Nodes and their four companion records: storage, index upkeep, uniqueness and errors.
#include "storage/kvstore/node_repository.h"

#include "domain/values.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/companion_repository.h"
#include "storage/repository/errors.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::Cancelled;
using kvstore_test::Dump;
using kvstore_test::Key;
using kvstore_test::PutRaw;
using kvstore_test::StatusOf;
using Entries = std::map<std::string, std::string>;

// Code is "office" for whatever id is passed, so a test that saves several nodes also shows that
// saving does not demand distinct codes. The id is not checked here, which lets the validation
// test pass an empty one.
domain::Node makeNode(std::string id) {
  domain::Node n;
  n.ID = std::move(id);
  n.Code = "office";
  n.Host = "vpn.example.org";
  n.SSTPPort = 443;
  n.LifecycleStatus = domain::kNodePlanned;
  // The non-zero sub-second part makes the later CreatedAt comparison fail if storage rounds times
  // to whole seconds.
  n.CreatedAt = base::Time::FromUnix(1700000000, 5);
  n.Version = 1;
  return n;
}

// The three arguments are the fields Save insists on. Passing one as an empty string is how the
// validation test provokes a refusal.
domain::NodeService service(std::string id, std::string node, std::string unit) {
  domain::NodeService s;
  s.ID = std::move(id);
  s.NodeID = std::move(node);
  s.SystemdUnitName = std::move(unit);
  s.DesiredState = domain::kDesiredRunning;
  s.Version = 1;
  return s;
}

// Sets only what Save requires of a route; the other fields keep their defaults.
domain::NodeRoute route(std::string id, std::string node, std::string subnet) {
  domain::NodeRoute r;
  r.ID = std::move(id);
  r.NodeID = std::move(node);
  r.RemoteSubnet = std::move(subnet);
  return r;
}

// Status is a string_view so that both the domain constants and raw text such as "Degraded" can be
// passed; it is copied into the record.
domain::NodeRuntimeState runtime(std::string id, std::string node, std::string_view status) {
  domain::NodeRuntimeState s;
  s.ID = std::move(id);
  s.NodeID = std::move(node);
  s.EffectiveStatus = std::string(status);
  return s;
}

// The interval of 30 is read back in MonitorPolicyReplaceAndDelete, so the two values have to
// change together.
domain::MonitorPolicy monitor(std::string id, std::string node) {
  domain::MonitorPolicy p;
  p.ID = std::move(id);
  p.NodeID = std::move(node);
  p.BaseIntervalSec = 30;
  return p;
}

// db_ is opened in SetUp, after member initialisers run, so repositories are made on demand.
class NodeReposTest : public kvstore_test::StoreTest {
 protected:
  // Each call builds a new repository over the same open database, so a record saved through one
  // is visible through the next. Call these only from a test body, once db_ is open.
  NodeRepository Nodes() { return NodeRepository(*db_); }
  NodeServiceRepository Services() { return NodeServiceRepository(*db_); }
  NodeRouteRepository Routes() { return NodeRouteRepository(*db_); }
  NodeRuntimeStateRepository Runtimes() { return NodeRuntimeStateRepository(*db_); }
  MonitorPolicyRepository Monitors() { return MonitorPolicyRepository(*db_); }
};

// Walks one set of nodes from an empty bucket through insert, overwrite, ordered listing and
// removal. Each step relies on the records left by the one before it.
TEST_F(NodeReposTest, NodeSaveGetListCountDelete) {
  auto nodes = Nodes();
  auto count = nodes.Count(ctx_);
  auto list = nodes.List(ctx_);
  ASSERT_TRUE(count && list);
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(list->empty());

  // Saved out of order on purpose. The ids include an upper-case letter and one id that is a
  // prefix of another, so the listing below can show plain byte order.
  for (const char* id : {"sstp_ba", "sstp_a", "sstp_B", "sstp_b"}) {
    ASSERT_TRUE(nodes.Save(ctx_, makeNode(id)));
  }
  // A second save under an existing id must overwrite. Five saves over four distinct ids therefore
  // leave a count of 4.
  domain::Node changed = makeNode("sstp_a");
  changed.DisplayName = "Office";
  changed.Version = 2;
  ASSERT_TRUE(nodes.Save(ctx_, changed));

  // The stored value is the record's compact JSON, nothing else.
  EXPECT_EQ(Dump(*db_, "nodes").at("sstp_a"), base::json::Encode(changed));
  auto got = nodes.Get(ctx_, "sstp_a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DisplayName, "Office");
  EXPECT_EQ(got->Version, 2);
  EXPECT_EQ(got->CreatedAt, changed.CreatedAt);

  list = nodes.List(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& n : *list) ids.push_back(n.ID);
  // Byte order puts 'B' (0x42) before 'a' (0x61), and "sstp_b" before the longer "sstp_ba". A
  // case-insensitive order would put sstp_a first.
  EXPECT_EQ(ids, (std::vector<std::string>{"sstp_B", "sstp_a", "sstp_b", "sstp_ba"}));
  EXPECT_EQ(*nodes.Count(ctx_), 4);

  ASSERT_TRUE(nodes.Delete(ctx_, "sstp_a"));
  ASSERT_TRUE(nodes.Delete(ctx_, "sstp_a")) << "deleting an absent node succeeds";
  auto gone = nodes.Get(ctx_, "sstp_a");
  ASSERT_FALSE(gone);
  // The error is wrapped once more before the check, because callers add context of their own and
  // must still be able to recognise ErrNotFound underneath it.
  EXPECT_TRUE(base::Is(base::Wrap("load node", gone.error()), repository::ErrNotFound));
  // Two deletes of the same id lower the count by one only, from 4 to 3.
  EXPECT_EQ(*nodes.Count(ctx_), 3);
}

// Raw JSON is put straight into the bucket, because Save could not produce these shapes. An
// unknown field is skipped and absent fields are accepted, but a field of the wrong type is an
// error.
TEST_F(NodeReposTest, NodeRecordsReadLenientlyAndFailWholeOnDamage) {
  auto nodes = Nodes();
  PutRaw(*db_, "nodes", "sstp_a", R"({"id":"sstp_a","added_later":{"x":1},"version":3})");
  auto got = nodes.Get(ctx_, "sstp_a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Version, 3);

  // The id is a number where a string is expected, so the text is valid JSON that still cannot be
  // decoded as a node.
  PutRaw(*db_, "nodes", "sstp_b", R"({"id":7})");
  auto bad = nodes.Get(ctx_, "sstp_b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode node: ")) << bad.error().Text();
  // sstp_a is still readable at this point, yet List returns the error instead of a shortened
  // list, so a caller cannot mistake damage for a missing node.
  auto list = nodes.List(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("decode node: ")) << list.error().Text();
}

// Runs each bad call with a live context and again with a cancelled one, expecting the same
// validation text both times. If the context were looked at first, the cancelled run would report
// the cancellation instead.
TEST_F(NodeReposTest, ValidationComesFirstThenTheContext) {
  struct Case {
    const char* name;
    // The context is a parameter, not a capture, so that one case can be run under both contexts.
    std::function<base::Status(const base::ContextPtr&)> call;
    std::string want;
  };
  // The repositories are named locals because the case lambdas capture them by reference; they
  // have to outlive the loop that calls the lambdas.
  auto nodes = Nodes();
  auto services = Services();
  auto routes = Routes();
  auto runtimes = Runtimes();
  auto monitors = Monitors();
  const std::vector<Case> cases = {
      {"node save", [&](auto c) { return nodes.Save(c, makeNode("")); }, "node id is required"},
      {"node delete", [&](auto c) { return nodes.Delete(c, ""); }, "node id is required"},
      {"service no unit", [&](auto c) { return services.Save(c, service("s", "n", "")); },
       "node service id, node_id and systemd_unit_name are required"},
      {"service no node", [&](auto c) { return services.Save(c, service("s", "", "u")); },
       "node service id, node_id and systemd_unit_name are required"},
      {"route no subnet", [&](auto c) { return routes.Save(c, route("r", "n", "")); },
       "node route id, node_id and remote_subnet are required"},
      {"route no id", [&](auto c) { return routes.Save(c, route("", "n", "10.0.0.0/24")); },
       "node route id, node_id and remote_subnet are required"},
      {"runtime no node", [&](auto c) { return runtimes.Save(c, runtime("r", "", "healthy")); },
       "node runtime state id and node_id are required"},
      {"monitor no id", [&](auto c) { return monitors.Save(c, monitor("", "n")); },
       "monitor policy id and node_id are required"},
      {"service delete", [&](auto c) { return services.DeleteByNode(c, ""); },
       "node_id is required"},
      {"route delete", [&](auto c) { return routes.DeleteByNode(c, ""); }, "node_id is required"},
      {"runtime delete", [&](auto c) { return runtimes.DeleteByNode(c, ""); },
       "node_id is required"},
      {"monitor delete", [&](auto c) { return monitors.DeleteByNode(c, ""); },
       "node_id is required"},
  };
  for (const auto& c : cases) {
    for (const auto& ctx : {ctx_, Cancelled()}) {
      auto st = c.call(ctx);
      ASSERT_FALSE(st) << c.name;
      // The whole text is compared, so rewording a validation message in a repository means
      // changing the table above as well.
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// The arguments here are all valid, so the ended context is the only reason for a call to fail.
// This complements the previous test, where the arguments were bad.
TEST_F(NodeReposTest, EndedContextFailsEveryCallAndWritesNothing) {
  auto nodes = Nodes();
  auto services = Services();
  auto routes = Routes();
  auto runtimes = Runtimes();
  auto monitors = Monitors();
  const auto ended = Cancelled();
  // The calls run while this list is being built, one after another, and a failure does not stop
  // the later ones. StatusOf drops the value from a read's result so that reads and writes fit in
  // one list.
  const std::vector<std::pair<const char*, base::Status>> calls = {
      {"node save", nodes.Save(ended, makeNode("sstp_a"))},
      {"node delete", nodes.Delete(ended, "sstp_a")},
      {"node get", StatusOf(nodes.Get(ended, "sstp_a"))},
      {"node list", StatusOf(nodes.List(ended))},
      {"node count", StatusOf(nodes.Count(ended))},
      {"service save", services.Save(ended, service("a:service", "a", "u"))},
      {"service get", StatusOf(services.GetByNode(ended, "a"))},
      {"service delete", services.DeleteByNode(ended, "a")},
      {"route save", routes.Save(ended, route("a:route", "a", "10.0.0.0/24"))},
      {"route get", StatusOf(routes.GetByNode(ended, "a"))},
      {"runtime save", runtimes.Save(ended, runtime("a:runtime", "a", "healthy"))},
      {"runtime get", StatusOf(runtimes.GetByNode(ended, "a"))},
      {"monitor save", monitors.Save(ended, monitor("a:monitor", "a"))},
      {"monitor delete", monitors.DeleteByNode(ended, "a")},
  };
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st) << name;
    // The error is matched by kind and not by text, so repositories may add their own context
    // around the cancellation.
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << name << ": " << st.error().Text();
  }
  // The database started empty, so any entry found now was written by a save that failed to stop
  // at the ended context.
  for (auto bucket :
       {"nodes", "node_services", "node_routes", "node_runtime_state", "monitor_policies"}) {
    EXPECT_TRUE(Dump(*db_, bucket).empty()) << bucket;
  }
}

// Reads and deletes treat absence differently: GetByNode reports ErrNotFound, while DeleteByNode
// succeeds because there is nothing left to do.
TEST_F(NodeReposTest, CompanionsOfANodeWithoutRecordsAreNotFound) {
  auto services = Services();
  auto routes = Routes();
  auto runtimes = Runtimes();
  auto monitors = Monitors();
  // Another node's records must not be found either.
  ASSERT_TRUE(services.Save(ctx_, service("b:service", "b", "sstpB.service")));
  ASSERT_TRUE(routes.Save(ctx_, route("b:route", "b", "10.1.0.0/24")));
  ASSERT_TRUE(runtimes.Save(ctx_, runtime("b:runtime", "b", "healthy")));
  ASSERT_TRUE(monitors.Save(ctx_, monitor("b:monitor", "b")));
  // An empty node id is an ordinary miss when reading, unlike in DeleteByNode, which rejects it
  // with "node_id is required". The last entry pins that difference for services.
  const std::vector<std::pair<const char*, base::Status>> misses = {
      {"service", StatusOf(services.GetByNode(ctx_, "a"))},
      {"route", StatusOf(routes.GetByNode(ctx_, "a"))},
      {"runtime", StatusOf(runtimes.GetByNode(ctx_, "a"))},
      {"monitor", StatusOf(monitors.GetByNode(ctx_, "a"))},
      {"service, empty id", StatusOf(services.GetByNode(ctx_, ""))},
  };
  for (const auto& [name, st] : misses) {
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(base::Is(st.error(), repository::ErrNotFound)) << name << ": " << st.error().Text();
  }
  // Node a has no records, so these deletes must succeed without touching node b's, which the
  // checks below confirm for the service.
  for (auto st : {services.DeleteByNode(ctx_, "a"), routes.DeleteByNode(ctx_, "a"),
                  runtimes.DeleteByNode(ctx_, "a"), monitors.DeleteByNode(ctx_, "a")}) {
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(Dump(*db_, "node_services").size(), 1u);
  EXPECT_EQ(Dump(*db_, "idx", kServicesByUnitName), (Entries{{"sstpB.service", "b:service"}}));
}

// A service has two index entries besides its record, one by node and one by unit name, both
// holding the record id. Save must create all three and DeleteByNode must remove all three.
TEST_F(NodeReposTest, ServiceRoundTripAndIndexes) {
  auto services = Services();
  domain::NodeService s = service("sstp_a:service", "sstp_a", "sstpA.service");
  // Set so that the comparison below also covers a time that the helper leaves out.
  s.LastAppliedAt = base::Time::FromUnix(1700000000);
  ASSERT_TRUE(services.Save(ctx_, s));
  auto got = services.GetByNode(ctx_, "sstp_a");
  ASSERT_TRUE(got) << got.error().Text();
  // Comparing encodings covers each encoded field at once, including ones added to the record
  // later.
  EXPECT_EQ(base::json::Encode(*got), base::json::Encode(s));
  EXPECT_EQ(Dump(*db_, "idx", kServicesByNode), (Entries{{"sstp_a", "sstp_a:service"}}));
  EXPECT_EQ(Dump(*db_, "idx", kServicesByUnitName), (Entries{{"sstpA.service", "sstp_a:service"}}));

  // The argument is the node's id, not the record's. The unit name entry can only be found through
  // the stored record, so this also checks that the delete reads the record before dropping it.
  ASSERT_TRUE(services.DeleteByNode(ctx_, "sstp_a"));
  EXPECT_TRUE(Dump(*db_, "node_services").empty());
  EXPECT_TRUE(Dump(*db_, "idx", kServicesByNode).empty());
  EXPECT_TRUE(Dump(*db_, "idx", kServicesByUnitName).empty());
}

// The save must be all or nothing: the clash comes to light after part of the work is done, so a
// refusal has to roll the earlier steps back.
TEST_F(NodeReposTest, UnitNameHeldByAnotherServiceIsRefusedAndChangesNothing) {
  auto services = Services();
  ASSERT_TRUE(services.Save(ctx_, service("a:service", "a", "sstpA.service")));
  ASSERT_TRUE(services.Save(ctx_, service("b:service", "b", "sstpB.service")));
  // Copies of the record bucket and both indexes, taken while they are consistent, are compared
  // after the refused saves.
  const Entries records = Dump(*db_, "node_services");
  const Entries by_node = Dump(*db_, "idx", kServicesByNode);
  const Entries by_unit = Dump(*db_, "idx", kServicesByUnitName);

  // b's own service takes a's unit; the previous-record cleanup already ran when the clash is
  // found, and must be undone with everything else.
  auto st = services.Save(ctx_, service("b:service", "b", "sstpA.service"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "node service with unit sstpA.service already exists");
  // A new service of b under another id: the old record's removal is undone as well.
  st = services.Save(ctx_, service("b:service2", "b", "sstpA.service"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "node service with unit sstpA.service already exists");

  // Whole buckets are compared, so a lost entry for b, a stray "b:service2" and a changed owner of
  // a's unit name would all show up.
  EXPECT_EQ(Dump(*db_, "node_services"), records);
  EXPECT_EQ(Dump(*db_, "idx", kServicesByNode), by_node);
  EXPECT_EQ(Dump(*db_, "idx", kServicesByUnitName), by_unit);
}

TEST_F(NodeReposTest, NewUnitNameFreesTheOldOne) {
  auto services = Services();
  ASSERT_TRUE(services.Save(ctx_, service("a:service", "a", "sstpOld.service")));
  // Same record id, new unit name. The entry for sstpOld.service has to go, or the name would stay
  // reserved by a service that no longer uses it.
  ASSERT_TRUE(services.Save(ctx_, service("a:service", "a", "sstpNew.service")));
  EXPECT_EQ(Dump(*db_, "idx", kServicesByUnitName), (Entries{{"sstpNew.service", "a:service"}}));
  // Taking the freed name from another node shows that it is really available, not merely missing
  // from the dump.
  ASSERT_TRUE(services.Save(ctx_, service("b:service", "b", "sstpOld.service")));
  EXPECT_EQ(Dump(*db_, "idx", kServicesByUnitName),
            (Entries{{"sstpNew.service", "a:service"}, {"sstpOld.service", "b:service"}}));
  // Unit names are kept as stored: no case folding.
  ASSERT_TRUE(services.Save(ctx_, service("c:service", "c", "SSTPOLD.service")));
}

// A node has at most one route, whatever the record's id. Saving a second one replaces the first,
// and the uniqueness check on subnets has to allow for the record being replaced.
TEST_F(NodeReposTest, RouteUnderAnotherIdReplacesTheNodesRoute) {
  auto routes = Routes();
  // The id does not follow the usual node:route pattern, so the old record can only be found
  // through the node index, not by building its key from the node's id.
  ASSERT_TRUE(routes.Save(ctx_, route("old:route", "a", "10.0.0.0/24")));
  ASSERT_TRUE(routes.Save(ctx_, route("a:route", "a", "10.9.0.0/24")));
  // Removing the old record matters as much as the index change; otherwise old:route would remain
  // in the bucket with nothing pointing to it.
  EXPECT_EQ(Dump(*db_, "node_routes").count("old:route"), 0u);
  EXPECT_EQ(Dump(*db_, "idx", kRoutesBySubnet), (Entries{{"10.9.0.0/24", "a:route"}}));
  EXPECT_EQ(Dump(*db_, "idx", kRoutesByNode), (Entries{{"a", "a:route"}}));
  auto got = routes.GetByNode(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "a:route");

  // The replacement may keep the subnet: the record it replaces is not another holder.
  ASSERT_TRUE(routes.Save(ctx_, route("a:route2", "a", "10.9.0.0/24")));
  EXPECT_EQ(Dump(*db_, "idx", kRoutesBySubnet), (Entries{{"10.9.0.0/24", "a:route2"}}));
  EXPECT_EQ(Dump(*db_, "node_routes").size(), 1u);

  // The same subnet that node a could keep under a new id is refused to node b, because a:route2
  // belongs to a different node and is not being replaced.
  auto clash = routes.Save(ctx_, route("b:route", "b", "10.9.0.0/24"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Text(), "node route with subnet 10.9.0.0/24 already exists");

  ASSERT_TRUE(routes.DeleteByNode(ctx_, "a"));
  EXPECT_TRUE(Dump(*db_, "node_routes").empty());
  EXPECT_TRUE(Dump(*db_, "idx", kRoutesBySubnet).empty());
  EXPECT_TRUE(Dump(*db_, "idx", kRoutesByNode).empty());
}

// This index key combines status and node, so a change of status changes the key. Save has to
// remove the entry under the old status or the node would be listed under two.
TEST_F(NodeReposTest, RuntimeStatusIndexHoldsOnlyTheCurrentStatus) {
  auto runtimes = Runtimes();
  ASSERT_TRUE(runtimes.Save(ctx_, runtime("a:runtime", "a", domain::kStatusPendingApply)));
  ASSERT_TRUE(runtimes.Save(ctx_, runtime("b:runtime", "b", domain::kStatusPendingApply)));
  ASSERT_TRUE(runtimes.Save(ctx_, runtime("a:runtime", "a", domain::kStatusHealthy)));
  // Saving the same status again makes the old and new keys equal. Removing the old entry after
  // writing the new one would leave node a out of the index.
  ASSERT_TRUE(runtimes.Save(ctx_, runtime("a:runtime", "a", domain::kStatusHealthy)));
  EXPECT_EQ(
      Dump(*db_, "idx", kRuntimeByEffectiveStatus),
      (Entries{{Key({"healthy", "a"}), "a:runtime"}, {Key({"pending_apply", "b"}), "b:runtime"}}));
  // The status is used as stored.
  ASSERT_TRUE(runtimes.Save(ctx_, runtime("b:runtime", "b", "Degraded")));
  EXPECT_EQ(Dump(*db_, "idx", kRuntimeByEffectiveStatus),
            (Entries{{Key({"Degraded", "b"}), "b:runtime"}, {Key({"healthy", "a"}), "a:runtime"}}));
  // Status and node id are joined by a zero byte: 7 bytes of "healthy", 1 separator and 1 byte of
  // "a" make 9. The length is given explicitly because a string built from the literal alone would
  // stop at the zero byte.
  EXPECT_EQ(runtimeStatusKey("healthy", "a"), std::string("healthy\0a", 9));

  // Fills some optional fields and leaves others unset, to check that both states survive storage.
  domain::NodeRuntimeState full = runtime("a:runtime", "a", domain::kStatusHealthy);
  full.PPPInterface = "ppp0";
  full.LastSeenAt = base::Time::FromUnix(1700000000, 120000000);
  ASSERT_TRUE(runtimes.Save(ctx_, full));
  auto got = runtimes.GetByNode(ctx_, "a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->PPPInterface, std::optional<std::string>("ppp0"));
  EXPECT_EQ(got->LastSeenAt, full.LastSeenAt);
  // A field that was never set must come back as absent, not as an empty string.
  EXPECT_FALSE(got->LocalTunnelIP.has_value());

  // The delete has to rebuild the "healthy" key from the stored record to drop the right index
  // entry; node b's entry stays.
  ASSERT_TRUE(runtimes.DeleteByNode(ctx_, "a"));
  EXPECT_EQ(Dump(*db_, "idx", kRuntimeByEffectiveStatus),
            (Entries{{Key({"Degraded", "b"}), "b:runtime"}}));
  EXPECT_EQ(Dump(*db_, "idx", kRuntimeByNode), (Entries{{"b", "b:runtime"}}));
}

TEST_F(NodeReposTest, MonitorPolicyReplaceAndDelete) {
  auto monitors = Monitors();
  // The id "x" bears no relation to the node, so the next save has to find this record through the
  // node index in order to replace it.
  ASSERT_TRUE(monitors.Save(ctx_, monitor("x", "a")));
  ASSERT_TRUE(monitors.Save(ctx_, monitor("a:monitor", "a")));
  // One record for two saves: the policy under "x" was removed, not just unlinked from the node.
  EXPECT_EQ(Dump(*db_, "monitor_policies").size(), 1u);
  EXPECT_EQ(Dump(*db_, "idx", kMonitorPoliciesByNode), (Entries{{"a", "a:monitor"}}));
  auto got = monitors.GetByNode(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BaseIntervalSec, 30);
  ASSERT_TRUE(monitors.DeleteByNode(ctx_, "a"));
  EXPECT_TRUE(Dump(*db_, "monitor_policies").empty());
  EXPECT_TRUE(Dump(*db_, "idx", kMonitorPoliciesByNode).empty());
}

// Reading, saving and deleting must each report a record that cannot be decoded. The writes matter
// most, since they depend on the old contents to clean up the indexes.
TEST_F(NodeReposTest, DamagedCompanionRecordIsReported) {
  auto services = Services();
  ASSERT_TRUE(services.Save(ctx_, service("a:service", "a", "sstpA.service")));
  // Only the record's value is overwritten. The index entries written by Save still lead to it, so
  // the calls below reach the damaged bytes and do not end as not found.
  PutRaw(*db_, "node_services", "a:service", "not json");
  auto got = services.GetByNode(ctx_, "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("decode node service: ")) << got.error().Text();
  // Without the old record, Save cannot tell which unit name entry to free. It stops, since going
  // on could leave sstpA.service reserved. The "existing" in the message separates this from a
  // plain read failure.
  auto st = services.Save(ctx_, service("a:service", "a", "sstpA2.service"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("decode existing node service: ")) << st.error().Text();
  st = services.DeleteByNode(ctx_, "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("decode existing node service: ")) << st.error().Text();
  // Neither failed write removed the damaged record, so it is still there to be inspected or
  // repaired.
  EXPECT_EQ(Dump(*db_, "node_services").size(), 1u);
}

// A record saved again under the same id for another node leaves no index entry behind that
// would let the old node reach (and delete) it.
TEST_F(NodeReposTest, RecordMovedToAnotherNodeLeavesNoStaleEntries) {
  auto services = Services();
  // Here the record id stays the same and the node changes, the reverse of the replacement tests.
  // Looking up the new node finds no previous record, so the cleanup must also consider what is
  // stored under the record's own id.
  ASSERT_TRUE(services.Save(ctx_, service("s", "old", "sstpOld.service")));
  ASSERT_TRUE(services.Save(ctx_, service("s", "new", "sstpNew.service")));
  EXPECT_EQ(Dump(*db_, "idx", kServicesByNode), (Entries{{"new", "s"}}));
  EXPECT_EQ(Dump(*db_, "idx", kServicesByUnitName), (Entries{{"sstpNew.service", "s"}}));
  auto old = services.GetByNode(ctx_, "old");
  ASSERT_FALSE(old);
  EXPECT_TRUE(base::Is(old.error(), repository::ErrNotFound));
  // Succeeds as a delete of nothing. Had an entry from "old" to "s" been left behind, this call
  // would remove the service that now belongs to "new"; the read below shows it is intact.
  ASSERT_TRUE(services.DeleteByNode(ctx_, "old"));
  auto got = services.GetByNode(ctx_, "new");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->SystemdUnitName, "sstpNew.service");

  // Monitor policies get the same check for their node index.
  auto monitors = Monitors();
  ASSERT_TRUE(monitors.Save(ctx_, monitor("m", "old")));
  ASSERT_TRUE(monitors.Save(ctx_, monitor("m", "new")));
  EXPECT_EQ(Dump(*db_, "idx", kMonitorPoliciesByNode), (Entries{{"new", "m"}}));
}

// ListByNode of a kind gives, for every node, what GetByNode gives: nothing for a node without a
// record, the latest record after a replace under another id or a move to another node, and
// no record that only the record bucket still holds.
template <class Repo>
void expectListMatchesGets(Repo repo, const base::ContextPtr& ctx, const char* kind) {
  // In a void helper a failed ASSERT returns from the helper only, so the calling test goes on to
  // the remaining kinds. That is why the messages carry the kind.
  auto listed = repo.ListByNode(ctx);
  ASSERT_TRUE(listed) << kind << ": " << listed.error().Text();
  size_t found = 0;
  // These are the node names the calling test uses. "old" is included because its records moved
  // away, so both reads should find nothing for it. A node added to the test's data must be added
  // here too.
  for (const char* node : {"a", "b", "c", "d", "old"}) {
    auto got = repo.GetByNode(ctx, node);
    auto it = listed->find(node);
    if (!got) {
      // The miss must be a genuine ErrNotFound; a decoding or context error would otherwise pass
      // as an absent record.
      EXPECT_TRUE(base::Is(got.error(), repository::ErrNotFound)) << kind << " " << node;
      EXPECT_EQ(it, listed->end()) << kind << " " << node;
      continue;
    }
    ++found;
    ASSERT_NE(it, listed->end()) << kind << " " << node;
    EXPECT_EQ(base::json::Encode(it->second), base::json::Encode(*got)) << kind << " " << node;
  }
  // The loop shows that what GetByNode finds is listed. Equal sizes show the reverse, that the
  // list has no extra node outside the names tried.
  EXPECT_EQ(listed->size(), found) << kind;
}

// The data mixes plain saves, replacements under another id and moves between nodes. What should
// remain is services for a, b and c, routes for a and c, a runtime state for b and a monitor
// policy for d.
TEST_F(NodeReposTest, ListByNodeFindsWhatGetByNodeFinds) {
  ASSERT_TRUE(Services().Save(ctx_, service("a:service", "a", "sstpA.service")));
  ASSERT_TRUE(Services().Save(ctx_, service("b:service", "b", "sstpB.service")));
  ASSERT_TRUE(Services().Save(ctx_, service("b:service2", "b", "sstpB2.service")));  // replaces
  ASSERT_TRUE(Services().Save(ctx_, service("s", "old", "sstpOld.service")));
  ASSERT_TRUE(Services().Save(ctx_, service("s", "c", "sstpC.service")));  // moves to c
  ASSERT_TRUE(Routes().Save(ctx_, route("a:route", "a", "10.1.0.0/24")));
  ASSERT_TRUE(Routes().Save(ctx_, route("a:route2", "a", "10.2.0.0/24")));
  ASSERT_TRUE(Routes().Save(ctx_, route("c:route", "c", "10.3.0.0/24")));
  ASSERT_TRUE(Runtimes().Save(ctx_, runtime("b:runtime", "b", "healthy")));
  // Same id and node with a new status; the list must give the later state.
  ASSERT_TRUE(Runtimes().Save(ctx_, runtime("b:runtime", "b", "degraded")));
  ASSERT_TRUE(Monitors().Save(ctx_, monitor("m", "old")));
  ASSERT_TRUE(Monitors().Save(ctx_, monitor("m", "d")));
  // A record that no node index entry names is nobody's.
  PutRaw(*db_, "node_routes", "stray", R"({"id":"stray","node_id":"b"})");
  // Run before the damage further down, since one unreadable service makes the whole service
  // listing fail.
  expectListMatchesGets(Services(), ctx_, "service");
  expectListMatchesGets(Routes(), ctx_, "route");
  expectListMatchesGets(Runtimes(), ctx_, "runtime");
  expectListMatchesGets(Monitors(), ctx_, "monitor");
  auto routes = Routes().ListByNode(ctx_);
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_EQ(routes->at("a").RemoteSubnet, "10.2.0.0/24");
  // The stray record names b as its node, but ownership comes from the node index, so b still has
  // no route.
  EXPECT_FALSE(routes->contains("b"));

  // The index entry for a still points at this record, so the listing has to decode it. The
  // services of b and c stay readable, yet the call fails as a whole, as the node listing does.
  PutRaw(*db_, "node_services", "a:service", "not json");
  auto damaged = Services().ListByNode(ctx_);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("decode node service: "))
      << damaged.error().Text();
}

}  // namespace
}  // namespace kvstore
