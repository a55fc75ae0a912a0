// Every way of making a node aggregate keys its companions to the node in one way: the node id
// plus ":service", ":route", ":runtime" or ":monitor", and the node id itself. A table of the
// named constructors and the operations that may change the id.
#include "domain/node_aggregate.h"

#include <gtest/gtest.h>

#include <functional>

namespace domain {
namespace {

// A fixed time keeps the results independent of the clock.
const base::Time kNow = base::Time::FromUnix(1700000000);

NodeAggregate officeCreated() {
  NewNode in{.Code = "office", .DisplayName = "Office", .Host = "vpn.example.org"};
  in.Route.RemoteSubnet = "10.1.0.0/24";
  return NodeAggregate::Create(in, "office", kNow);
}

// Describes the same node as officeCreated, with the same id and subnet, so the import case below
// meets a stored node that matches it.
LiveNode officeLive() {
  return {.NodeID = "sstp_office",
          .UnitName = "sstpOffice.service",
          .SystemdState = "active",
          .RemoteSubnet = "10.1.0.0/24",
          .RoutePresentActual = true};
}

// Each row holds a function instead of a finished aggregate, so the aggregate is built inside the
// loop, where SCOPED_TRACE names the row in any failure.
TEST(NodeAggregateTest, CompanionsAreKeyedToTheNode) {
  struct Case {
    std::string name;
    std::function<NodeAggregate()> make;
    std::string id;
  } cases[] = {
      {"create", officeCreated, "sstp_office"},
      {"discovery",
       [] {
         // No id is given here; it has to come from the unit name, sstpOffice.service giving
         // sstp_office.
         return NodeAggregate::FromDiscovery(
             {.service_name = "sstpOffice.service", .route_network = "10.1.0.0/24"}, kNow);
       },
       "sstp_office"},
      {"live, nothing stored", [] { return NodeAggregate::FromLive(officeLive(), nullptr, kNow); },
       "sstp_office"},
      {"import over a created node",
       [] {
         const NodeAggregate stored = officeCreated();
         return NodeAggregate::FromImport(officeLive(), &stored, kNow);
       },
       "sstp_office"},
      {"update renaming",
       [] {
         NodeAggregate a = officeCreated();
         // The new code moves the id from sstp_office to sstp_branch. The companions made under
         // the old id must follow, in their own ids and in NodeID, or they would point to a node
         // that no longer has that id.
         a.Update({.Version = 1, .Code = "branch"}, kNow);
         return a;
       },
       "sstp_branch"},
      {"update of a node that had only its node record",
       [] {
         // The aggregate starts without companions and the update names only a route, yet service
         // and runtime must exist afterwards too.
         NodeAggregate a{.node = {.ID = "sstp_bare", .Code = "bare", .Version = 1}};
         a.Update({.Version = 1, .Route = NodeRouteChanges{.RemoteSubnet = "10.9.0.0/24"}}, kNow);
         return a;
       },
       "sstp_bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeAggregate a = c.make();
    EXPECT_EQ(a.node.ID, c.id);
    // Stops here if a companion is missing, because the lines below dereference all three. The
    // monitor is checked only when present.
    ASSERT_TRUE(a.service && a.route && a.runtime);
    EXPECT_EQ(a.service->ID, c.id + ":service");
    EXPECT_EQ(a.service->NodeID, c.id);
    EXPECT_EQ(a.route->ID, c.id + ":route");
    EXPECT_EQ(a.route->NodeID, c.id);
    EXPECT_EQ(a.runtime->ID, c.id + ":runtime");
    EXPECT_EQ(a.runtime->NodeID, c.id);
    if (a.monitor) {
      EXPECT_EQ(a.monitor->ID, c.id + ":monitor");
      EXPECT_EQ(a.monitor->NodeID, c.id);
    }
  }
}

// Every source starts its policy from the same values; only whether it is on differs.
TEST(NodeAggregateTest, OneMonitorDefault) {
  const MonitorPolicy want = DefaultMonitorPolicy(true, kNow);
  EXPECT_EQ(want.BaseIntervalSec, 300);
  EXPECT_EQ(want.FailureBackoff1Sec, 60);
  EXPECT_EQ(want.FailureBackoff2Sec, 300);
  EXPECT_EQ(want.FailureBackoff3Sec, 900);
  EXPECT_EQ(want.MaxRestartAttempts, 3);
  EXPECT_TRUE(want.DNSCheckEnabled && want.TCPCheckEnabled && want.RouteCheckEnabled);
  // Leaves out the on/off state, which may differ by source. The three check flags are simply
  // required to be on, as the line above has shown them to be in the reference policy.
  auto same_values = [&](const MonitorPolicy& p) {
    return p.BaseIntervalSec == want.BaseIntervalSec &&
           p.FailureBackoff1Sec == want.FailureBackoff1Sec &&
           p.FailureBackoff2Sec == want.FailureBackoff2Sec &&
           p.FailureBackoff3Sec == want.FailureBackoff3Sec &&
           p.MaxRestartAttempts == want.MaxRestartAttempts && p.DNSCheckEnabled &&
           p.TCPCheckEnabled && p.RouteCheckEnabled;
  };
  // The temporary aggregate lives until the end of the full expression, so the reference to its
  // monitor stays valid during the call.
  EXPECT_TRUE(same_values(*officeCreated().monitor));
  EXPECT_TRUE(same_values(*NodeAggregate::FromLive(officeLive(), nullptr, kNow).monitor));
  // With no stored aggregate there is no earlier policy to take over, so the import has to start
  // from the defaults.
  EXPECT_TRUE(same_values(*NodeAggregate::FromImport(officeLive(), nullptr, kNow).monitor));
  EXPECT_TRUE(same_values(
      *NodeAggregate::FromDiscovery({.service_name = "sstpOffice.service"}, kNow).monitor));
}

}  // namespace
}  // namespace domain
