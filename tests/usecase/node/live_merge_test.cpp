/*
 * These tests cover how a scan of the host is merged with stored node records into detail views
 * and overview rows. Small rules are pinned first: status from unit state, reserved names, display
 * names, the administrator's stop and the counting of NAT rules. The later tests then run the
 * builders that combine them, once with no stored records, once with a full set, and once with
 * stored records alone. Fixed times go in so that stored and fresh timestamps can be told apart.
 */
#include "usecase/node/live_merge.h"

#include <gtest/gtest.h>


#include "base/json_codec.h"

#include "support/fake_host.h"
#include "support/store_env.h"

namespace usecase::node {
namespace {

using testsupport::LiveNode;
using testsupport::TestNow;

TEST(LiveMergeTest, StatusAndLastErrorFromTheUnitState) {
  // The unit state is decided before the route: a missing route matters in the active case, while
  // activating without a route still reports service_connecting. The state is trimmed and compared
  // without case, so " Active " is healthy. Inactive and failed share an error code but differ in
  // status, and an empty state is treated like an unknown one.
  struct Case {
    std::string state;
    bool route;
    std::string status, code;
  } cases[] = {
      {" Active ", true, "healthy", ""},
      {"active", false, "degraded", "route_missing"},
      {"inactive", true, "inactive", "service_inactive"},
      {"activating", false, "activating", "service_connecting"},
      {"reloading", true, "activating", "service_connecting"},
      {"auto-restart", true, "activating", "service_connecting"},
      {"deactivating", true, "activating", "service_connecting"},
      {"failed", true, "error", "service_inactive"},
      {"unknown", true, "error", "service_state_unknown"},
      {"", false, "error", "service_state_unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveLiveEffectiveStatus(c.state, c.route), c.status) << c.state;
    domain::LiveLastError e = deriveLiveLastError(c.state, c.route);
    EXPECT_EQ(e.Code, c.code) << c.state;
    // A message is present exactly when a code is, so callers can test either one.
    EXPECT_EQ(e.Message.empty(), c.code.empty()) << c.state;
  }
  EXPECT_EQ(deriveLiveLastError("active", false).Message, "tunnel route is not present on host");
}

TEST(LiveMergeTest, ReservedNodes) {
  // Either the id or the unit is enough to reserve a node, after trimming and ignoring case. The
  // match is on whole names: the last row has an id that merely begins with a reserved name and a
  // unit lacking the .service suffix, and neither counts.
  struct Case {
    std::string id, unit;
    bool reserved;
  } cases[] = {
      {"hostkeep", "", true},
      {" VPNDeck ", "", true},
      {"sstp_tunwatch", "", true},
      {"sstp_office", "HostKeep.service ", true},
      {"sstp_office", "tunwatch.service", true},
      {"sstp_office", "sstpOffice.service", false},
      {"hostkeeper", "hostkeep", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isReservedManagedNode(c.id, c.unit), c.reserved) << c.id << " " << c.unit;
  }
}

TEST(LiveMergeTest, PrettyDisplayName) {
  // The .service suffix and the sstp prefix are removed and the rest is trimmed. If that leaves
  // nothing, as with sstp.service, the full unit name is shown so the label is never blank.
  struct Case {
    std::string unit, want;
  } cases[] = {
      {"sstpOfficeMain.service", "OfficeMain"},
      {"sstp Branch .service", "Branch"},
      {"custom.service", "custom"},
      {"sstp.service", "sstp.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyDisplayName(c.unit), c.want) << c.unit;
}

TEST(LiveMergeTest, StoppedOverride) {
  // A stop comes from the desired state or from a disabled startup policy, even when the desired
  // state says running. The override fills the systemd state and error code only where they are
  // blank, so an observed "active" and "route_missing" survive in the second row while the single
  // space in the third becomes "inactive".
  struct Case {
    std::string desired, startup;
    domain::NodeRuntimeState runtime;
    bool applies;
    std::string systemd, code;
  } cases[] = {
      {"stopped", "enabled", {}, true, "inactive", "admin_override_stopped"},
      {" Stopped",
       "",
       {.SystemdState = "active", .LastErrorCode = "route_missing"},
       true,
       "active",
       "route_missing"},
      {"running",
       "Disabled-at-boot",
       {.SystemdState = " "},
       true,
       "inactive",
       "admin_override_stopped"},
      {"running", "enabled", {.SystemdState = "active"}, false, "active", ""},
  };
  for (const auto& c : cases) {
    domain::Node node{.LifecycleStatus = "planned"};
    std::optional<domain::NodeService> service =
        domain::NodeService{.DesiredState = c.desired, .StartupPolicy = c.startup};
    std::optional<domain::NodeRuntimeState> runtime = c.runtime;
    // Starting from healthy shows that the effective status is overwritten when the override
    // applies and left alone otherwise, unlike the fields that are merely filled.
    runtime->EffectiveStatus = "healthy";
    applyStoppedOverride(node, service, runtime);
    EXPECT_EQ(node.LifecycleStatus, c.applies ? "disabled" : "planned") << c.desired;
    EXPECT_EQ(runtime->EffectiveStatus, c.applies ? "stopped" : "healthy") << c.desired;
    EXPECT_EQ(runtime->SystemdState, c.systemd) << c.desired;
    EXPECT_EQ(runtime->LastErrorCode, c.code) << c.desired;
  }

  // Without a service there is no administrator's stop to show; without a runtime state only
  // the node shows it.
  domain::Node node{.LifecycleStatus = "planned"};
  std::optional<domain::NodeRuntimeState> none;
  applyStoppedOverride(node, std::nullopt, none);
  EXPECT_EQ(node.LifecycleStatus, "planned");
  applyStoppedOverride(node, domain::NodeService{.DesiredState = "stopped"}, none);
  EXPECT_EQ(node.LifecycleStatus, "disabled");
  EXPECT_FALSE(none.has_value());
}

TEST(LiveMergeTest, LiveNATRulesCountForTheFirstNodeWhoseSubnetHoldsTheDestination) {
  const std::vector<domain::LiveNode> nodes = {
      LiveNode("sstp_wide", "sstpWide.service", "active", " 10.0.0.0/16 "),
      LiveNode("sstp_narrow", "sstpNarrow.service", "active", "10.0.1.0/24"),
      LiveNode("sstp_bad", "sstpBad.service", "active", "not-a-subnet"),
  };
  auto rule = [](std::string dest) { return domain::LiveNATRule{.DestinationIP = dest}; };
  const auto counts = countLiveNATRulesByNode(
      {rule("10.0.1.5"), rule(" 10.0.9.9 "), rule("rtsp-camera"), rule("192.168.1.1"), rule("")},
      nodes);
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"sstp_wide", 2}}));
}

TEST(LiveMergeTest, LiveNodeWithoutStoredRecords) {
  // The empty subnet leads to an active unit without a route, which is why the runtime state below
  // is degraded and not healthy.
  domain::LiveNode live = LiveNode("sstp_branch", "sstpBranch.service", "active", "");
  live.Host = " vpn.example.net ";
  live.PPPInterface = "ppp3";
  // With an empty stored aggregate, every missing value needs a default: user admin, port 443,
  // version 1, the given time as creation time, and an enabled monitor policy with a 300 second
  // interval. The live rule count of 2 passes straight through and turns the NAT summary on.
  const domain::NodeDetails d = buildLiveNodeDetails(live, {}, 2, TestNow());
  EXPECT_EQ(d.Node.ID, "sstp_branch");
  EXPECT_EQ(d.Node.DisplayName, "Branch");
  EXPECT_EQ(d.Node.Host, "vpn.example.net");
  EXPECT_EQ(d.Node.Username, "admin");
  EXPECT_EQ(d.Node.SSTPPort, 443);
  EXPECT_EQ(d.Node.SourceOfTruthStatus, "live_host");
  EXPECT_EQ(d.Node.LifecycleStatus, "active");
  EXPECT_FALSE(d.Node.UIManaged);
  EXPECT_EQ(d.Node.Version, 1);
  EXPECT_EQ(d.Node.CreatedAt, TestNow());
  EXPECT_EQ(d.Service->UnitTemplateVersion, "live-host");
  EXPECT_EQ(d.Service->GenerationSource, "live_scan");
  EXPECT_EQ(d.Service->DesiredState, "running");
  EXPECT_EQ(d.Service->StartupPolicy, "enabled");
  EXPECT_FALSE(d.Route->RoutePresentExpected);
  EXPECT_EQ(d.RuntimeState->EffectiveStatus, "degraded");
  EXPECT_EQ(d.RuntimeState->LastErrorMessage, "tunnel route is not present on host");
  EXPECT_EQ(d.RuntimeState->PPPInterface, "ppp3");
  // A degraded node has not succeeded at this scan and has no stored success to fall back on, so
  // the field stays empty.
  EXPECT_FALSE(d.RuntimeState->LastSuccessAt.has_value());
  EXPECT_EQ(d.HealthSummary.LastErrorCode, "route_missing");
  ASSERT_TRUE(d.MonitorPolicy.has_value());
  EXPECT_EQ(d.MonitorPolicy->ID, "sstp_branch:monitor");
  EXPECT_TRUE(d.MonitorPolicy->Enabled);
  EXPECT_EQ(d.MonitorPolicy->BaseIntervalSec, 300);
  EXPECT_EQ(d.NATSummary.RulesCount, 2);
  EXPECT_TRUE(d.NATSummary.Enabled);
}

TEST(LiveMergeTest, LiveNodeCompletedFromTheStore) {
  const base::Time created = base::Time::FromUnix(1700000000);
  const base::Time seen = base::Time::FromUnix(1710000000);
  // The stored values differ from the defaults used for a node without records, for example port
  // 8443 instead of 443, so a default that wrongly replaced stored data would show.
  storedNodeAggregate s;
  s.Aggregate.node = {.ID = "sstp_main",
            .Code = "main",
            .DisplayName = "Main office",
            .Host = "stored",
            .SSTPPort = 8443,
            .Username = "ops",
            .Password = "pw",
            .UIManaged = true,
            .CreatedAt = created,
            .Version = 7};
  s.Aggregate.service = domain::NodeService{.DesiredState = "running",
                                  .StartupPolicy = "enabled",
                                  .UnitTemplateVersion = "ui-v1",
                                  .GenerationSource = " ",
                                  .LastRenderChecksum = "abc",
                                  .CreatedAt = created,
                                  .Version = 4};
  s.Aggregate.runtime = domain::NodeRuntimeState{.PPPInterface = "ppp9",
                                            .DNSResolves = true,
                                            .LastSeenAt = seen,
                                            .LastSuccessAt = seen,
                                            .Version = 5};
  s.Aggregate.monitor = domain::MonitorPolicy{.ID = "sstp_main:monitor", .Enabled = false};
  s.NATRulesCount = 3;

  domain::LiveNode live = LiveNode("sstp_main", "sstpMain.service", "active", "10.1.0.0/24");
  const domain::NodeDetails d = buildLiveNodeDetails(live, s, 1, TestNow());
  EXPECT_EQ(d.Node.DisplayName, "Main office");
  EXPECT_EQ(d.Node.Code, "sstp_main");  // the node id, not the stored code
  EXPECT_EQ(d.Node.Host, "stored");
  EXPECT_EQ(d.Node.SSTPPort, 8443);
  EXPECT_EQ(d.Node.Username, "ops");
  EXPECT_EQ(d.Node.Description, "10.1.0.0/24");
  EXPECT_TRUE(d.Node.UIManaged);
  EXPECT_EQ(d.Node.CreatedAt, created);
  EXPECT_EQ(d.Node.Version, 7);
  EXPECT_EQ(d.Service->UnitTemplateVersion, "ui-v1");
  // The stored source is a single space, which counts as blank and is replaced by the live
  // default, while the filled template version above is kept.
  EXPECT_EQ(d.Service->GenerationSource, "live_scan");
  EXPECT_EQ(d.Service->LastRenderChecksum, "abc");
  EXPECT_EQ(d.Service->Version, 4);
  EXPECT_EQ(d.Service->UpdatedAt, TestNow());
  // No route is stored here, so the built route takes the node's version, 7.
  EXPECT_EQ(d.Route->Version, 7);
  EXPECT_EQ(d.RuntimeState->EffectiveStatus, "healthy");
  EXPECT_EQ(d.RuntimeState->Version, 5);
  EXPECT_EQ(d.RuntimeState->PPPInterface, "ppp9");
  EXPECT_TRUE(d.RuntimeState->DNSResolves);
  // The healthy scan moves the last success to the current time, yet the last seen time keeps its
  // stored value; the two must not be updated together.
  EXPECT_EQ(d.RuntimeState->LastSuccessAt, TestNow());
  EXPECT_EQ(d.RuntimeState->LastSeenAt, seen);
  EXPECT_FALSE(d.MonitorPolicy->Enabled);
  // With 3 stored rules and 1 live rule the result is 3, neither the live count nor the sum of 4.
  EXPECT_EQ(d.NATSummary.RulesCount, 3);

  // The list row is built from the same inputs and must agree with the details on name, code,
  // status, monitor flag, rule count and version.
  const domain::NodeOverview row = buildLiveNodeOverview(live, s, 1, TestNow());
  EXPECT_EQ(row.DisplayName, "Main office");
  EXPECT_EQ(row.Code, "sstp_main");
  EXPECT_EQ(row.SystemdUnitName, "sstpMain.service");
  EXPECT_EQ(row.RemoteSubnet, "10.1.0.0/24");
  EXPECT_EQ(row.EffectiveStatus, "healthy");
  EXPECT_FALSE(row.MonitorEnabled);
  EXPECT_EQ(row.NATRulesCount, 3);
  EXPECT_EQ(row.Version, 7);
}

TEST(LiveMergeTest, StoredOnlyRowTakesTheLatestChangeAndNoOverride) {
  storedNodeAggregate s;
  s.Aggregate.node = {.ID = "sstp_a",
            .DisplayName = "A",
            .MonitorEnabled = true,
            .UpdatedAt = base::Time::FromUnix(100),
            .Version = 2};
  s.Aggregate.service = domain::NodeService{.SystemdUnitName = "sstpA.service",
                                  .DesiredState = "stopped",
                                  .UpdatedAt = base::Time::FromUnix(300)};
  s.Aggregate.runtime = domain::NodeRuntimeState{.SystemdState = "active",
                                            .EffectiveStatus = "healthy",
                                            .UpdatedAt = base::Time::FromUnix(200)};
  s.Aggregate.monitor = domain::MonitorPolicy{.Enabled = false};
  const domain::NodeOverview row = buildNodeOverview(s);
  // The node, service and runtime carry times 100, 300 and 200; the row takes the greatest, so a
  // change to just the service still moves it.
  EXPECT_EQ(row.UpdatedAt, base::Time::FromUnix(300));
  EXPECT_EQ(row.EffectiveStatus, "healthy");
  // The monitor policy wins over the node's own flag, which is true here.
  EXPECT_FALSE(row.MonitorEnabled);
  EXPECT_EQ(row.SystemdUnitName, "sstpA.service");

  // The same records give a different status in the detail view: the stopped service turns healthy
  // into stopped, and the blank error code is filled in.
  const domain::NodeDetails d = buildNodeDetails(s);
  EXPECT_EQ(d.Node.LifecycleStatus, "disabled");
  EXPECT_EQ(d.HealthSummary.EffectiveStatus, "stopped");
  EXPECT_EQ(d.HealthSummary.LastErrorCode, "admin_override_stopped");
}

}  // namespace
}  // namespace usecase::node
