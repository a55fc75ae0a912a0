// Network-access jobs and the dispatcher's own re-apply of the access policy: the decisions as
// tables (in-flight window, failure cool-down, the subnet an access point must carry, the
// start-of-pass rule, the boot time), then the jobs through the real dispatcher against a real
// store and the in-process host, pass by pass with an injected clock.
#include "usecase/job/access_jobs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/values.h"
#include "hostlink/wire.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/job/dispatcher.h"
#include "usecase/network/command_service.h"
#include "usecase/network/errors.h"

namespace usecase::job {
namespace {

using namespace std::chrono_literals;
using domain::NetworkAccessPolicy;

// 2024-06-10T06:13:20Z, the same second that the boot time tests parse out of their btime lines.
const base::Time kNow = base::Time::FromUnix(1718000000);

// The update time defaults to an hour ago, so a case that gives no times looks old unless it says
// otherwise. The ID and target stay the same because the cases differ in status, times and types.
domain::Job accessJob(std::string status, std::optional<base::Time> started = std::nullopt,
                      std::optional<base::Time> finished = std::nullopt,
                      base::Time updated = kNow.Add(-1h)) {
  return {.ID = "job_1",
          .JobType = "network.access.apply",
          .TargetType = "network_access",
          .TargetID = "eth1",
          .Status = std::move(status),
          .StartedAt = started,
          .FinishedAt = finished,
          .UpdatedAt = updated};
}

// A pending job counts whatever its age, and so does a running one without a start time, even
// though its last update is an hour old. With a start time, a running job counts for 600 seconds
// inclusive: 600 s is still in flight, 601 s is not. Both the job type and the target type must
// match.
TEST(AccessDecisionsTest, InFlightWindow) {
  domain::Job other_type = accessJob("pending");
  other_type.JobType = "network.access.reset";
  domain::Job other_target = accessJob("pending");
  other_target.TargetType = "node";
  struct Case {
    std::string name;
    domain::Job job;
    bool want;
  } cases[] = {
      {"pending", accessJob("pending"), true},
      {"running without start", accessJob("running"), true},
      {"running, started 9 min ago", accessJob("running", kNow.Add(-9min)), true},
      {"running, started 600 s ago", accessJob("running", kNow.Add(-600s)), true},
      {"running, started 601 s ago", accessJob("running", kNow.Add(-601s)), false},
      {"running, started 11 min ago", accessJob("running", kNow.Add(-11min)), false},
      {"succeeded", accessJob("succeeded", kNow), false},
      {"failed just now", accessJob("failed", kNow, kNow), false},
      {"another job type", other_type, false},
      {"another target type", other_target, false},
  };
  // Each job is judged alone in its list, so no other job can account for the result.
  for (const Case& c : cases) {
    EXPECT_EQ(hasInFlightNetworkAccessApplyJob({c.job}, kNow), c.want) << c.name;
  }
  EXPECT_FALSE(hasInFlightNetworkAccessApplyJob({}, kNow));
}

// The age of a failure is measured from its finish, else from its start, else from its last
// update. The bound is inclusive: with a 30 s cool-down, a failure exactly 30 s old still holds
// back and one 40 s old does not. A cool-down of zero holds nothing back, not even a failure of
// this very moment.
TEST(AccessDecisionsTest, FailureCoolDown) {
  struct Case {
    std::string name;
    domain::Job job;
    std::chrono::nanoseconds cooldown;
    bool want;
  } cases[] = {
      {"failed 10 s ago", accessJob("failed", kNow.Add(-11s), kNow.Add(-10s)), 30s, true},
      {"failed 30 s ago", accessJob("failed", kNow.Add(-31s), kNow.Add(-30s)), 30s, true},
      {"failed 40 s ago", accessJob("failed", kNow.Add(-41s), kNow.Add(-40s)), 30s, false},
      {"no finish: the start counts", accessJob("failed", kNow.Add(-5s)), 30s, true},
      {"no times: the update counts",
       accessJob("failed", std::nullopt, std::nullopt, kNow.Add(-5s)), 30s, true},
      {"old update", accessJob("failed"), 30s, false},
      {"no cool-down", accessJob("failed", kNow, kNow), 0s, false},
      {"succeeded just now", accessJob("succeeded", kNow, kNow), 30s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasRecentFailedNetworkAccessApplyJob({c.job}, kNow, c.cooldown), c.want) << c.name;
  }
}

TEST(AccessDecisionsTest, SubnetCarriedByAnInterface) {
  struct Case {
    std::string prefix;
    std::vector<std::string> cidrs;
    bool want;
  } cases[] = {
      {"10.77.0.1/24", {"10.77.0.1/24"}, true},
      {"10.77.0.1/24", {"192.168.1.4/24", " 10.77.0.9/24 "}, true},
      {" 10.77.0.0/24 ", {"10.77.0.200/24"}, true},
      {"10.77.0.1/24", {"10.77.0.1/16"}, false},
      {"10.77.0.1/24", {"10.78.0.1/24"}, false},
      {"10.77.0.1/24", {"10.77.0.1"}, false},
      {"10.77.0.1/24", {}, false},
      {"not a subnet", {"10.77.0.1/24"}, false},
  };
  for (const Case& c : cases) {
    domain::NetworkInterface iface{.Name = "wlan0", .IPv4CIDRs = c.cidrs};
    EXPECT_EQ(interfaceHasIPv4Prefix(c.prefix, iface), c.want)
        << c.prefix << " on " << (c.cidrs.empty() ? "-" : c.cidrs[0]);
  }
}

// A complete access point except for the country, the channel and the DHCP range, which are left
// for the apply to fill in. It has no applied time, so by itself it counts as never applied.
NetworkAccessPolicy accessPoint() {
  return {.ID = "network_access_policy",
          .Enabled = true,
          .InterfaceName = "wlan0",
          .AccessMode = "wifi_ap",
          .Mode = "nat",
          .Scope = "all_live_sstp_routes",
          .WiFiSSID = "Office",
          .WiFiPSK = "passphrase",
          .WiFiSubnet = "10.77.0.1/24"};
}

// The interface is found by name with case and blanks ignored, so "WLAN0 " is the policy's wlan0.
// The subnet on eth0 does not help, because only the named interface is looked at. When two
// entries share the name, the first decides even if the second carries the subnet. A policy subnet
// that does not parse can never be seen as carried and so asks for a re-apply.
TEST(AccessDecisionsTest, AccessPointRuntimeNeedsReapply) {
  domain::NetworkInterface carrying{.Name = "WLAN0 ", .IPv4CIDRs = {"10.77.0.1/24"}};
  domain::NetworkInterface bare{.Name = "wlan0"};
  domain::NetworkInterface other{.Name = "eth0", .IPv4CIDRs = {"10.77.0.1/24"}};
  // Gives each case its own changed copy, so a change in one row cannot leak into the next.
  auto with = [](auto change) {
    NetworkAccessPolicy p = accessPoint();
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    NetworkAccessPolicy policy;
    std::vector<domain::NetworkInterface> interfaces;
    bool want;
  } cases[] = {
      {"carried", accessPoint(), {other, carrying}, false},
      {"address lost", accessPoint(), {other, bare}, true},
      {"interface missing", accessPoint(), {other}, true},
      {"the first match counts", accessPoint(), {bare, carrying}, true},
      {"access mode in mixed case",
       with([](auto& p) { p.AccessMode = " WiFi_AP "; }),
       {bare},
       true},
      {"wired", with([](auto& p) { p.AccessMode = "wired"; }), {other}, false},
      {"disabled", with([](auto& p) { p.Enabled = false; }), {}, false},
      {"no interface name", with([](auto& p) { p.InterfaceName = " "; }), {}, false},
      {"subnet that does not parse", with([](auto& p) { p.WiFiSubnet = "lan"; }), {carrying}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wifiAPRuntimeNeedsReapply(c.interfaces, c.policy), c.want) << c.name;
  }
}

// An enabled policy with an interface is due when it was never applied, when it was updated after
// it was applied, or when the host booted after it was applied. Equal times are not due, which
// matters because a successful apply stamps both with the same moment. In "rebooted since" the
// apply is two hours old and the boot one hour old. Without a boot time that one reason drops out
// and the others remain.
TEST(AccessDecisionsTest, StartOfPassRule) {
  const base::Time boot = kNow.Add(-1h);
  // The change runs last, so a case can override anything set before it.
  auto policy = [&](std::optional<base::Time> applied, base::Time updated, auto change) {
    NetworkAccessPolicy p = accessPoint();
    p.AccessMode = "wired";
    p.LastAppliedAt = applied;
    p.UpdatedAt = updated;
    change(p);
    return p;
  };
  auto same = [](NetworkAccessPolicy&) {};
  struct Case {
    std::string name;
    NetworkAccessPolicy policy;
    std::optional<base::Time> boot;
    bool want;
  } cases[] = {
      {"never applied", policy(std::nullopt, kNow, same), boot, true},
      {"changed since", policy(kNow.Add(-5min), kNow.Add(-1min), same), boot, true},
      {"rebooted since", policy(kNow.Add(-2h), kNow.Add(-3h), same), boot, true},
      {"controller restart only", policy(kNow.Add(-5min), kNow.Add(-6min), same), boot, false},
      {"applied as updated", policy(kNow.Add(-5min), kNow.Add(-5min), same), boot, false},
      {"boot time unknown", policy(kNow.Add(-2h), kNow.Add(-3h), same), std::nullopt, false},
      {"disabled", policy(std::nullopt, kNow, [](auto& p) { p.Enabled = false; }), boot, false},
      {"no interface", policy(std::nullopt, kNow, [](auto& p) { p.InterfaceName = ""; }), boot,
       false},
      {"empty scope", policy(std::nullopt, kNow, [](auto& p) { p.Scope = " "; }), boot, true},
      {"other scope", policy(std::nullopt, kNow, [](auto& p) { p.Scope = "some"; }), boot, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldEnqueueStartupNetworkAccessApply(c.boot, c.policy), c.want) << c.name;
  }
}

// The label of an access point is its normalized mode and the trimmed interface name, "WiFi_AP"
// and " wlan0 " giving "wifi_ap:wlan0"; a wired policy is labelled by its interface alone.
TEST(AccessDecisionsTest, LabelsAndNodeJobTypes) {
  NetworkAccessPolicy p = accessPoint();
  p.AccessMode = "WiFi_AP";
  p.InterfaceName = " wlan0 ";
  EXPECT_EQ(networkAccessJobTarget(p), "wifi_ap:wlan0");
  p.AccessMode = "wired";
  EXPECT_EQ(networkAccessJobTarget(p), "wlan0");
  for (std::string t : {"node.create", "node.update", "node.delete", "node.archive", "node.start",
                        "node.stop", "node.restart"}) {
    EXPECT_TRUE(nodeJobAffectsLiveSubnets(t)) << t;
  }
  // Job types, unlike access modes, are matched exactly: "Node.Create" is not "node.create".
  for (std::string t : {"node.check", "nat.apply", "Node.Create", ""}) {
    EXPECT_FALSE(nodeJobAffectsLiveSubnets(t)) << t;
  }
}

// A string of blanks counts as empty, and a channel below 1 counts as unset: -1 becomes 6. A value
// that is present stays as written, so "de" is not even put in upper case.
TEST(AccessDecisionsTest, FillApplyDefaultsFillsOnlyEmptyValues) {
  NetworkAccessPolicy p{.Enabled = true,
                        .InterfaceName = "eth1",
                        .AccessMode = " ",
                        .Mode = "",
                        .WiFiCountry = "de",
                        .WiFiChannel = -1,
                        .WiFiSubnet = " "};
  NetworkAccessPolicy f = fillApplyDefaults(p);
  EXPECT_EQ(f.AccessMode, "wired");
  EXPECT_EQ(f.Mode, "");  // the agent's own default applies
  EXPECT_EQ(f.WiFiCountry, "de");
  EXPECT_EQ(f.WiFiChannel, 6);
  EXPECT_EQ(f.WiFiSubnet, "10.77.0.1/24");
  EXPECT_EQ(f.WiFiDHCPStart, "10.77.0.50");
  EXPECT_EQ(f.WiFiDHCPEnd, "10.77.0.200");
}

// The line is recognized by its whole first word, so "btimex" is passed over; blanks around the
// parts are allowed, and the last line needs no line break. The number must be digits to its end:
// "12x" is an error, not 12.
TEST(BootTimeTest, ParsesTheBtimeLine) {
  struct Case {
    std::string text;
    std::string want;  // the time, or the error text
  } cases[] = {
      {"cpu  1 2 3\nintr 5 6\nbtime 1718000000\nprocesses 9\n", "2024-06-10T06:13:20Z"},
      {"  btime   1718000001  \n", "2024-06-10T06:13:21Z"},
      {"btimex 1\nbtime 1718000002", "2024-06-10T06:13:22Z"},
      {"cpu 1\n", "btime is not found in /proc/stat"},
      {"", "btime is not found in /proc/stat"},
      {"btime abc\n", "parse btime seconds: invalid number \"abc\""},
      {"btime 12x\n", "parse btime seconds: invalid number \"12x\""},
      // A line longer than 64 KiB before it does not hide the boot time.
      {"intr " + std::string(100000, '1') + "\nbtime 1718000000\n", "2024-06-10T06:13:20Z"},
  };
  for (const Case& c : cases) {
    auto t = parseBootTime(c.text);
    // Either the time or the error text is compared with the one expected string. The label is cut
    // to 40 characters, because one case is over 100,000 long.
    EXPECT_EQ(t ? t->Format() : t.error().Text(), c.want) << c.text.substr(0, 40);
  }
}

TEST(BootTimeTest, ReadsAFile) {
  testsupport::TempDir dir;
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is read.
  std::ofstream(dir.File("stat")) << "cpu 1 2\nbtime 1718000000\n";
  auto t = readSystemBootTimeUTC(dir.File("stat"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, kNow);
  auto missing = readSystemBootTimeUTC(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "read " + dir.File("none") + ": No such file or directory");
  // The kernel's own file has the line.
  EXPECT_TRUE(readSystemBootTimeUTC());
}

// --- through the dispatcher ---

class AccessJobsTest : public ::testing::Test {
 protected:
  // One host object serves all three host parameters, so a test scripts and inspects a single
  // place. The boot time is read from boot_ at each call, which lets a test simulate a reboot
  // between passes of the same dispatcher; an empty boot_ makes the read fail. The callback
  // captures the fixture, so the dispatcher must not outlive it.
  std::unique_ptr<Dispatcher> NewDispatcher() {
    return std::make_unique<Dispatcher>(store_.store, host_, host_, host_, 10s, clock_, log_.logger,
                                        [this]() -> base::Result<base::Time> {
                                          if (!boot_) return base::Fail("no boot time");
                                          return *boot_;
                                        });
  }
  // Moves the injected clock; no real time passes, so the edges of the time windows can be hit
  // exactly.
  void Later(std::chrono::nanoseconds d) { clock_->Set(clock_->Now().Add(d)); }
  // A failed ASSERT here leaves only this helper: the test itself goes on.
  void Store(const NetworkAccessPolicy& p) { ASSERT_TRUE(store_.policies->Save(ctx_, p)); }
  // ASSERT cannot be used in a function that returns a value, so a failed read is reported and an
  // empty policy returned instead of dereferencing an error.
  NetworkAccessPolicy Policy() {
    auto p = store_.policies->Get(ctx_);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : NetworkAccessPolicy{};
  }
  // Filters by target type and not by job type, so resets and failed jobs are counted as well as
  // applies. Index 0 is the latest job, which the tests rely on.
  std::vector<domain::Job> AccessJobs() {
    std::vector<domain::Job> out;
    auto all = store_.jobs->List(ctx_);
    EXPECT_TRUE(all) << all.error().Text();
    if (!all) return out;
    for (domain::Job& j : *all) {
      if (j.TargetType == "network_access") out.push_back(std::move(j));
    }
    return out;  // newest first
  }
  // Stores a job directly, without the dispatcher deciding on it. Version 1 is the starting point
  // for the version checks: taking the job and finishing it add one each.
  domain::Job Queue(const std::string& type, const std::string& target_type,
                    const std::string& target, base::Time created) {
    domain::Job j{.ID = domain::JobID(created),
                  .JobType = type,
                  .TargetType = target_type,
                  .TargetID = target,
                  .Status = "pending",
                  .CreatedAt = created,
                  .UpdatedAt = created,
                  .Version = 1};
    EXPECT_TRUE(store_.jobs->Save(ctx_, j));
    return j;
  }
  // A node with its service, as the node commands leave it.
  void SeedNode(const std::string& id) {
    ASSERT_TRUE(
        store_.nodes->Save(ctx_, {.ID = id, .Code = id, .Host = "vpn.example.net", .Version = 1}));
    ASSERT_TRUE(store_.services->Save(
        ctx_,
        {.ID = id + ":service", .NodeID = id, .SystemdUnitName = id + ".service", .Version = 1}));
  }

  testsupport::StoreEnv store_;
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kNow);
  // A day back, before the applied times these tests store, so the reboot reason stays quiet until
  // a test moves it.
  std::optional<base::Time> boot_ = kNow.Add(-24h);
  base::ContextPtr ctx_ = base::Context::Background();
};

// The country, channel, subnet and DHCP range already hold the defaults an apply would fill in, so
// the stamp is the only thing an apply has to change. The caller steers the start-of-pass rule
// with the update and applied times.
NetworkAccessPolicy wired(base::Time updated, std::optional<base::Time> applied, std::int64_t v) {
  return {.ID = "network_access_policy",
          .Enabled = true,
          .InterfaceName = "eth1",
          .AccessMode = "wired",
          .Mode = "nat",
          .Scope = "all_live_sstp_routes",
          .WiFiCountry = "US",
          .WiFiChannel = 6,
          .WiFiSubnet = "10.77.0.1/24",
          .WiFiDHCPStart = "10.77.0.50",
          .WiFiDHCPEnd = "10.77.0.200",
          .LastAppliedAt = applied,
          .CreatedAt = updated,
          .UpdatedAt = updated,
          .Version = v};
}

// The job is queued by hand and run with DispatchPending, so the result does not depend on the
// start-of-pass rule.
TEST_F(AccessJobsTest, ApplySendsThePolicyAndLiveSubnetsAndStampsThePolicy) {
  NetworkAccessPolicy stored = accessPoint();
  stored.AccessMode = "WiFi_AP";  // as stored, not normalized
  stored.WiFiSubnet = "";
  stored.WiFiChannel = 0;
  stored.UpdatedAt = kNow.Add(-1h);
  stored.Version = 4;
  Store(stored);
  host_->SetNodes({testsupport::LiveNode("sstp_b", "sstpB.service", "active", "10.2.0.0/24"),
                   testsupport::LiveNode("sstp_a", "sstpA.service", "activating", "10.1.0.0/24"),
                   testsupport::LiveNode("sstp_c", "sstpC.service", "failed", "")});
  domain::Job job = Queue("network.access.apply", "network_access", "wifi_ap:wlan0", kNow.Add(-1s));

  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));

  auto applies = host_->AccessApplies();
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].first, job.ID);
  // The wire form is compared as a whole, so an extra, missing or renamed field fails too. The
  // access mode goes out as stored, and the job's ID names the snapshot.
  EXPECT_EQ(base::json::Encode(hostlink::ToWire(applies[0].second)),
            R"({"enabled":true,"interface_name":"wlan0","access_mode":"WiFi_AP","mode":"nat",)"
            R"("wifi_ssid":"Office","wifi_psk":"passphrase","wifi_country":"US","wifi_channel":6,)"
            R"("wifi_subnet":"10.77.0.1/24","wifi_dhcp_start":"10.77.0.50",)"
            R"("wifi_dhcp_end":"10.77.0.200","allowed_subnets":["10.1.0.0/24","10.2.0.0/24"],)"
            R"("snapshot_before_id":")" +
                job.ID + R"("})");
  domain::Job done = *store_.jobs->Get(ctx_, job.ID);
  EXPECT_EQ(done.Status, "succeeded");
  // 1 when queued, 2 when taken, 3 when finished.
  EXPECT_EQ(done.Version, 3);
  NetworkAccessPolicy p = Policy();
  EXPECT_EQ(p.LastAppliedAt, kNow);
  // The stamp sets the update time to the applied time. Were it later, the policy would look
  // changed since its apply, and the next pass would queue it again.
  EXPECT_EQ(p.UpdatedAt, kNow);
  // From 4 to 5: the filled-in values and the stamp are saved in one write.
  EXPECT_EQ(p.Version, 5);
  EXPECT_EQ(p.WiFiSubnet, "10.77.0.1/24");  // the filled-in values are saved
  EXPECT_EQ(p.WiFiChannel, 6);
  EXPECT_EQ(p.AccessMode, "WiFi_AP");
  // The passphrase has to be in the request to the host but must not reach the log.
  EXPECT_EQ(log_.Text().find("passphrase"), std::string::npos) << log_.Text();
}

// With nothing stored, the job still sends an apply, for a disabled policy, and then saves that
// policy as a new record at version 1.
TEST_F(AccessJobsTest, WithoutAStoredPolicyTheAppliedDefaultIsCreated) {
  Queue("network.access.apply", "network_access", "disabled", kNow.Add(-1s));
  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));
  ASSERT_EQ(host_->AccessApplies().size(), 1u);
  EXPECT_FALSE(host_->AccessApplies()[0].second.Enabled);
  NetworkAccessPolicy p = Policy();
  EXPECT_EQ(p.ID, "network_access_policy");
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.LastAppliedAt, kNow);
  EXPECT_EQ(p.CreatedAt, kNow);
}

TEST_F(AccessJobsTest, AccessApplyLeavesPortForwardsAsTheyAre) {
  ASSERT_TRUE(store_.nat_rules->Save(ctx_, {.ID = "nat_patch_1",
                                            .NodeID = "sstp_a",
                                            .ExternalIP = "203.0.113.5",
                                            .ExternalPort = 554,
                                            .Protocol = "tcp",
                                            .LifecycleStatus = "active",
                                            .VerificationStatus = "pending_apply",
                                            .Enabled = true,
                                            .Version = 1}));
  Store(wired(kNow.Add(-1h), std::nullopt, 1));
  Queue("network.access.apply", "network_access", "eth1", kNow.Add(-1s));
  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));
  // Checked first, because an apply that had failed would leave the rule untouched as well and
  // prove nothing.
  ASSERT_EQ(AccessJobs()[0].Status, "succeeded");
  auto rule = store_.nat_rules->Get(ctx_, "nat_patch_1");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->VerificationStatus, "pending_apply");
  EXPECT_EQ(rule->Version, 1);
}

// Both jobs run in one pass: the unknown type fails without stopping the one after it, and the
// pass itself still succeeds. The error code follows the job type, network.access.reset giving
// network_access_reset_failed, and the host's message is kept word for word. The policy keeps
// version 1 and no applied time, so it remains due.
TEST_F(AccessJobsTest, FailuresAreTheJobsAndLeaveThePolicy) {
  Store(wired(kNow.Add(-1h), std::nullopt, 1));
  domain::Job unknown = Queue("network.access.reset", "network_access", "eth1", kNow.Add(-2s));
  domain::Job refused = Queue("network.access.apply", "network_access", "eth1", kNow.Add(-1s));
  host_->FailAccessWith(
      "agent apply-network-access failed: internal_error: interface eth1 is "
      "not found on host");
  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));
  domain::Job u = *store_.jobs->Get(ctx_, unknown.ID);
  EXPECT_EQ(u.Status, "failed");
  EXPECT_EQ(u.ErrorCode, "network_access_reset_failed");
  EXPECT_EQ(u.ErrorMessage, "unsupported network job type: network.access.reset");
  domain::Job r = *store_.jobs->Get(ctx_, refused.ID);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ErrorCode, "network_access_apply_failed");
  EXPECT_EQ(r.ErrorMessage,
            "agent apply-network-access failed: internal_error: interface eth1 is not found on "
            "host");
  EXPECT_EQ(Policy().Version, 1);
  EXPECT_FALSE(Policy().LastAppliedAt);

  // A host that is down fails the job before the apply is sent.
  host_->SetDown(true);
  domain::Job down = Queue("network.access.apply", "network_access", "eth1", kNow);
  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));
  // The refusal set earlier is still in force, yet the job reports the unreachable host.
  EXPECT_EQ(store_.jobs->Get(ctx_, down.ID)->ErrorMessage, "host unreachable");
}

// The host has accepted the apply by the time the stamp fails. The job must not be reported as
// succeeded then, and the policy must stay unstamped so that it remains due.
TEST_F(AccessJobsTest, AFailedPolicyStampIsTheJobsFailure) {
  Store(wired(kNow.Add(-1h), std::nullopt, 1));
  domain::Job job = Queue("network.access.apply", "network_access", "eth1", kNow.Add(-1s));
  auto dispatcher = NewDispatcher();
  // The writes of the pass: the job taken, then the policy stamp.
  store_.store->FailWriteAt(1);
  ASSERT_TRUE(dispatcher->DispatchPending(ctx_));
  domain::Job done = *store_.jobs->Get(ctx_, job.ID);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_EQ(done.ErrorMessage, "injected store failure");
  EXPECT_EQ(Policy().Version, 1);
}

// The hook runs inside the host's apply, after the dispatcher has read version 1. The operator's
// save moves the policy to version 2, so the dispatcher must not write its eth1 copy over it, nor
// mark eth2 as applied when the host was sent eth1.
TEST_F(AccessJobsTest, AnOperatorChangeDuringTheApplyIsNotOverwritten) {
  Store(wired(kNow.Add(-1h), std::nullopt, 1));
  Queue("network.access.apply", "network_access", "eth1", kNow.Add(-1s));
  network::CommandService commands(store_.store, clock_);
  host_->OnAccessApply([&] {
    auto saved = commands.UpdatePolicy(
        ctx_, {.Version = 1, .Enabled = true, .InterfaceName = "eth2", .Mode = "routed"});
    ASSERT_TRUE(saved) << saved.error().Text();
  });
  ASSERT_TRUE(NewDispatcher()->DispatchPending(ctx_));
  // Left in place, the hook would run again in the second apply, with a version that is out of
  // date by then, and fail its own assertion.
  host_->OnAccessApply(nullptr);
  NetworkAccessPolicy p = Policy();
  EXPECT_EQ(p.InterfaceName, "eth2");
  EXPECT_EQ(p.Mode, "routed");
  EXPECT_EQ(p.Version, 2);
  EXPECT_FALSE(p.LastAppliedAt);
  // The next pass applies the operator's policy.
  Later(2s);
  // Pass and not DispatchPending: no job is waiting, so the start-of-pass rule has to queue one,
  // and the same call then runs it. The stamp takes the version from 2 to 3.
  ASSERT_TRUE(NewDispatcher()->Pass(ctx_));
  ASSERT_EQ(host_->AccessApplies().size(), 2u);
  EXPECT_EQ(host_->AccessApplies()[1].second.InterfaceName, "eth2");
  EXPECT_EQ(Policy().Version, 3);
  EXPECT_EQ(Policy().LastAppliedAt, clock_->Now());
}

TEST_F(AccessJobsTest, ASavedEnabledPolicyIsAppliedWithinOnePassAndOnlyOnce) {
  auto dispatcher = NewDispatcher();
  network::CommandService commands(store_.store, clock_);
  // Version 0 stands for no stored policy yet. The save creates version 1 and the apply's stamp
  // makes it 2.
  auto saved =
      commands.UpdatePolicy(ctx_, {.Version = 0, .Enabled = true, .InterfaceName = "eth1"});
  ASSERT_TRUE(saved);
  Later(2s);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  auto jobs = AccessJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Status, "succeeded");
  EXPECT_EQ(jobs[0].TargetID, "eth1");
  EXPECT_EQ(Policy().LastAppliedAt, clock_->Now());
  EXPECT_EQ(Policy().Version, 2);
  // Five further passes find the applied time equal to the update time and queue nothing.
  for (int i = 0; i < 5; ++i) {
    Later(2s);
    ASSERT_TRUE(dispatcher->Pass(ctx_));
  }
  EXPECT_EQ(AccessJobs().size(), 1u);
  // Every such pass asked the host whether an access point lost its address.
  EXPECT_EQ(host_->InterfaceListings(), 5);
}

// Two reasons for an apply are present, a policy never applied and a node job that affects live
// subnets, and being disabled overrides both.
TEST_F(AccessJobsTest, DisabledPoliciesAreNeverQueuedByTheDispatcher) {
  NetworkAccessPolicy off = wired(kNow, std::nullopt, 1);
  off.Enabled = false;
  Store(off);
  SeedNode("sstp_a");
  Queue("node.start", "node", "sstp_a", kNow.Add(-1s));
  auto dispatcher = NewDispatcher();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dispatcher->Pass(ctx_));
    Later(2s);
  }
  EXPECT_TRUE(AccessJobs().empty());
}

// The same dispatcher is used throughout, so what it does depends on the stored times and the boot
// time, not on being newly started.
TEST_F(AccessJobsTest, RebootQueuesOneApplyAndARestartAloneNone) {
  // Applied five minutes ago, after its last change and after the boot: nothing to do.
  Store(wired(kNow.Add(-1h), kNow.Add(-5min), 3));
  auto dispatcher = NewDispatcher();
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  EXPECT_TRUE(AccessJobs().empty());

  // The host booted since: the first pass queues one apply; while it is in flight, no other.
  boot_ = kNow.Add(-1min);
  host_->SetNodes({testsupport::LiveNode("sstp_a", "sstpA.service", "active", "10.1.0.0/24")});
  // The boot of a minute ago is later than the apply of five minutes ago. The new stamp, at kNow,
  // is later than that boot again, so the following pass queues nothing.
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  ASSERT_EQ(AccessJobs().size(), 1u);
  EXPECT_EQ(AccessJobs()[0].Status, "succeeded");
  EXPECT_EQ(Policy().LastAppliedAt, kNow);
  EXPECT_EQ(Policy().Version, 4);
  Later(2s);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  EXPECT_EQ(AccessJobs().size(), 1u);

  // Another boot while an apply is still running (taken 9 minutes ago): nothing more is queued.
  boot_ = clock_->Now().Add(-1s);
  // Queued as pending and then saved again as running. The clock is at kNow plus 2 s and the boot
  // at plus 1 s, later than the apply at kNow, so the policy is due; only this job holds it back,
  // being 542 s into its 600 s window when the pass runs.
  domain::Job running =
      Queue("network.access.apply", "network_access", "eth1", clock_->Now().Add(-10min));
  running.Status = "running";
  running.StartedAt = clock_->Now().Add(-9min);
  ASSERT_TRUE(store_.jobs->Save(ctx_, running));
  Later(2s);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  // The finished apply and the hand-made running one.
  EXPECT_EQ(AccessJobs().size(), 2u);
}

// The failure is recorded at kNow. Ten seconds later the policy is still due but held back by the
// cool-down; at 40 s it is free again, and with the refusal lifted the new job succeeds. Without
// the cool-down, every pass would add another failed job.
TEST_F(AccessJobsTest, AFailedApplyIsRetriedAfterTheCoolDown) {
  Store(wired(kNow.Add(-1h), std::nullopt, 1));
  host_->FailAccessWith("interface eth1 is not found on host");
  auto dispatcher = NewDispatcher();
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  ASSERT_EQ(AccessJobs().size(), 1u);
  EXPECT_EQ(AccessJobs()[0].Status, "failed");
  Later(10s);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  EXPECT_EQ(AccessJobs().size(), 1u);
  Later(30s);
  host_->FailAccessWith(std::nullopt);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  ASSERT_EQ(AccessJobs().size(), 2u);
  EXPECT_EQ(AccessJobs()[0].Status, "succeeded");
}

// Started 660 s ago, past the 600 s window, so the job no longer counts as in flight and the
// never-applied policy is queued again. The dispatcher leaves the old record as running.
TEST_F(AccessJobsTest, AStaleRunningApplyNoLongerBlocks) {
  Store(wired(kNow.Add(-1h), std::nullopt, 1));
  domain::Job stale = Queue("network.access.apply", "network_access", "eth1", kNow.Add(-12min));
  stale.Status = "running";
  stale.StartedAt = kNow.Add(-11min);
  ASSERT_TRUE(store_.jobs->Save(ctx_, stale));
  ASSERT_TRUE(NewDispatcher()->Pass(ctx_));
  auto jobs = AccessJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Status, "succeeded");
  EXPECT_EQ(jobs[1].Status, "running");
}

// The policy was applied after both its last change and the boot, so the start-of-pass rule has no
// reason to queue anything and any apply seen here comes from a node job.
TEST_F(AccessJobsTest, NodeJobsQueueAnApplyOnlyWhenNoneIsInFlight) {
  // Applied and unchanged: only node jobs queue re-applies.
  Store(wired(kNow.Add(-1h), kNow.Add(-30min), 2));
  for (const char* id : {"sstp_a", "sstp_b", "sstp_c"}) SeedNode(id);
  // Two node jobs in one pass: the first queues an apply, the second finds it pending.
  Queue("node.start", "node", "sstp_a", kNow.Add(-3s));
  Queue("node.restart", "node", "sstp_b", kNow.Add(-2s));
  // A check changes no tunnel.
  Queue("node.check", "node", "sstp_c", kNow.Add(-1s));
  auto dispatcher = NewDispatcher();
  ASSERT_TRUE(dispatcher->DispatchPending(ctx_));
  auto jobs = AccessJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Status, "pending");  // runs in the next pass
  EXPECT_EQ(jobs[0].TargetID, "eth1");
  EXPECT_EQ(jobs[0].CreatedAt, kNow);

  Later(2s);
  ASSERT_TRUE(dispatcher->DispatchPending(ctx_));
  EXPECT_EQ(AccessJobs()[0].Status, "succeeded");
  ASSERT_EQ(host_->AccessApplies().size(), 1u);
  // The job that ran is the one queued in the pass before, not a second one.
  EXPECT_EQ(host_->AccessApplies()[0].first, jobs[0].ID);

  // With the apply done, the next node job queues a new one; a check does not.
  Later(2s);
  Queue("node.check", "node", "sstp_c", clock_->Now().Add(-2s));
  Queue("node.stop", "node", "sstp_a", clock_->Now().Add(-1s));
  ASSERT_TRUE(dispatcher->DispatchPending(ctx_));
  // The finished apply and the one queued for node.stop.
  EXPECT_EQ(AccessJobs().size(), 2u);
}

// With the simulated host an access point interface never showed its subnet, so every pass
// re-applied the policy and raised its version: an operator's update, read a moment before,
// was refused. A re-apply that changes nothing now leaves the policy as it is.
TEST_F(AccessJobsTest, ReappliesThatChangeNothingLeaveTheVersionForTheOperator) {
  // An access point without its subnet counts as having lost its address, so each listing gives
  // the dispatcher a reason to apply again.
  host_->SetInterfaces({{.Name = "wlan0", .Wireless = true}});  // never carries the subnet
  network::CommandService commands(store_.store, clock_);
  network::UpdateInput in{.Version = 0,
                          .Enabled = true,
                          .InterfaceName = "wlan0",
                          .AccessMode = "wifi_ap",
                          .WiFiSSID = "Office",
                          .WiFiPSK = "correct horse"};
  ASSERT_TRUE(commands.UpdatePolicy(ctx_, in));
  auto dispatcher = NewDispatcher();
  Later(2s);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  // Version 1 from the save, 2 from the first apply's stamp. This copy is what the policy must
  // still equal after the repeated applies.
  const NetworkAccessPolicy applied = Policy();
  ASSERT_EQ(applied.Version, 2);
  ASSERT_EQ(applied.LastAppliedAt, clock_->Now());

  // A minute of passes, two seconds apart: the interface keeps asking for a re-apply.
  for (int i = 0; i < 30; ++i) {
    Later(2s);
    ASSERT_TRUE(dispatcher->Pass(ctx_));
  }
  // Makes sure that re-applies did reach the host; without them an unchanged policy would prove
  // nothing.
  EXPECT_GT(host_->AccessApplies().size(), 10u);
  // Compares the encoded policies, so a change in any encoded field fails, not just a raised
  // version.
  EXPECT_EQ(base::json::Encode(Policy()), base::json::Encode(applied));

  // The operator still holds version 2 from before the minute of passes, and the save is accepted
  // only because they left it there. The empty passphrase keeps the stored one, while the channel
  // is a real change.
  in.Version = applied.Version;
  in.WiFiChannel = 11;
  in.WiFiPSK = "";
  auto saved = commands.UpdatePolicy(ctx_, in);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Version, 3);
  EXPECT_EQ(saved->WiFiPSK, "correct horse");
  // The changed policy is applied and stamped again on the next pass.
  Later(2s);
  ASSERT_TRUE(dispatcher->Pass(ctx_));
  // The save made the update time later than the applied time, so this pass applies the policy for
  // the start-of-pass reason, and the stamp takes version 3 to 4.
  EXPECT_EQ(Policy().Version, 4);
  EXPECT_EQ(host_->AccessApplies().back().second.WiFiChannel, 11);
}

}  // namespace
}  // namespace usecase::job
