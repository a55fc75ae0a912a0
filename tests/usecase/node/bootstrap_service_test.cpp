/*
 * Checks how a JSON inventory of discovered units fills an empty store. The mapping tests cover
 * the pure part, from unit name to node code and from probe results to a seeded status. The store
 * tests then write an inventory file, run the seeding and read the records back through the
 * repositories. Seeding happens just when the store holds no nodes and is all or nothing, so a
 * failed run can be repeated.
 */
#include "usecase/node/bootstrap_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"

namespace usecase::node {
namespace {

using testsupport::TestNow;

// The ".service" ending and the "sstp" prefix are cut off, outer underscores trimmed, and then
// dashes and blanks become underscores in lower case. That order shows: "_Branch_" loses its
// underscores and gives sstp_branch, while "-office" gains one too late to be trimmed and gives
// sstp__office. When nothing is left, as for "sstp.service", the whole unit name is used.
TEST(BootstrapMappingTest, NormalizeCode) {
  struct Case {
    std::string unit, code;
  } cases[] = {
      {"sstpOfficeMain.service", "sstp_officemain"}, {"sstp-office.service", "sstp__office"},
      {"sstp_Branch_.service", "sstp_branch"},       {"sstp Depot 2.service", "sstp__depot_2"},
      {"sstp.service", "sstp_sstp.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCode(c.unit), c.code) << c.unit;
}

TEST(BootstrapMappingTest, SeededStatus) {
  // The baseline with every probe good. Each later case spoils a copy of it, so its code can be
  // traced to the fields it changes.
  const discoveryService healthy{.service_name = "sstpOffice.service",
                                 .systemd_state = "active",
                                 .monitor_route_matches_unit = true,
                                 .dns_ok = true,
                                 .tcp443 = "ok"};
  struct Case {
    std::string name;
    discoveryService d;
    std::string status, code;
  } cases[] = {
      {"healthy", healthy, "healthy", ""},
      {"inactive",
       [&] {
         // Two faults at once: the expected service_inactive shows that a unit which is not active
         // outranks a DNS failure.
         auto d = healthy;
         d.systemd_state = "failed";
         d.dns_ok = false;
         return d;
       }(),
       "inactive", "service_inactive"},
      {"no dns",
       [&] {
         // The TCP result is empty as well, as if not probed. The DNS failure is reported, not the
         // port.
         auto d = healthy;
         d.dns_ok = false;
         d.tcp443 = "";
         return d;
       }(),
       "degraded", "dns_unresolved"},
      {"tcp timeout",
       [&] {
         // A result other than "ok" counts as unreachable, here with DNS good, so the code falls
         // to the TCP check.
         auto d = healthy;
         d.tcp443 = "timeout";
         return d;
       }(),
       "degraded", "tcp_443_unreachable"},
      {"route mismatch",
       [&] {
         auto d = healthy;
         d.monitor_route_matches_unit = false;
         return d;
       }(),
       "degraded", "route_mismatch"},
  };
  for (const auto& c : cases) {
    const discoveryAggregate a = mapDiscoveryService(c.d, TestNow());
    EXPECT_EQ(a.runtime->EffectiveStatus, c.status) << c.name;
    EXPECT_EQ(a.runtime->LastErrorCode, c.code) << c.name;
    // LastSuccessAt is set for the healthy case and left unset for the others, while LastSeenAt is
    // set whatever the status.
    EXPECT_EQ(a.runtime->LastSuccessAt.has_value(), c.status == "healthy") << c.name;
    EXPECT_EQ(a.runtime->LastSeenAt, TestNow()) << c.name;
  }
}

class BootstrapServiceTest : public ::testing::Test {
 protected:
  // A new service per call, so a second seeding can know of the first one only through the store.
  BootstrapService Full() { return BootstrapService(s_.store, clock_); }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned. A second call replaces the file.
  std::string Inventory(const std::string& text) {
    std::string path = s_.dir.File("inventory.json");
    std::ofstream(path) << text;
    return path;
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
};

// The units differ on purpose: the first is complete and carries keys such as "extra" that must be
// tolerated, the second is stopped with a custom route command, and the third leaves most fields
// out.
constexpr const char* kInventory = R"({"survey": "2026-03-11", "services": [
  {"service_name": "sstpOffice.service", "host": "office.example.net", "systemd_state": "active",
   "enabled_state": "enabled", "route_network": "10.10.0.0/24", "route_gateway": "10.10.0.1",
   "kernel_ppp_dev": "ppp0", "monitor_route_matches_unit": true, "present_in_monitor_script": true,
   "dns_ok": true, "tcp443": "ok", "extra": [1, 2]},
  {"service_name": "sstpDepot.service", "host": "depot.example.net", "systemd_state": "inactive",
   "enabled_state": "disabled", "route_network": "10.20.0.0/24", "custom_route_command": true},
  {"service_name": "sstpLab.service", "host": "lab.example.net", "systemd_state": "active"}
]})";

TEST_F(BootstrapServiceTest, SeedsAnEmptyStore) {
  ASSERT_TRUE(Full().SeedFromDiscoveryIfEmpty(ctx_, Inventory(kInventory)));
  EXPECT_EQ(*s_.nodes->Count(ctx_), 3);

  auto office = s_.nodes->Get(ctx_, "sstp_office");
  ASSERT_TRUE(office);
  // These values are derived: the code and the display name from sstpOffice.service, the
  // description from the route network.
  EXPECT_EQ(office->Code, "sstp_office");
  EXPECT_EQ(office->DisplayName, "Office");
  EXPECT_EQ(office->LifecycleStatus, "active");
  EXPECT_EQ(office->SourceOfTruthStatus, "imported_unverified");
  EXPECT_EQ(office->Description, "10.10.0.0/24");
  EXPECT_TRUE(office->MonitorEnabled);
  // Imported nodes are not marked as managed by the panel, unlike those made by the node create
  // command.
  EXPECT_FALSE(office->UIManaged);
  EXPECT_EQ(office->Version, 1);
  auto service = s_.services->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(service->SystemdUnitName, "sstpOffice.service");
  EXPECT_EQ(service->DesiredState, "running");
  EXPECT_EQ(service->LastAppliedAt, TestNow());
  auto runtime = s_.runtimes->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(runtime->EffectiveStatus, "healthy");
  EXPECT_EQ(runtime->LastErrorCode, "");
  EXPECT_EQ(runtime->PPPInterface, "ppp0");
  EXPECT_TRUE(runtime->TCP443Reachable);
  // The first unit's route matches its monitor and is seeded without a conflict; the second has no
  // such match and a custom command, and is flagged.
  EXPECT_FALSE(s_.routes->GetByNode(ctx_, "sstp_office")->ConflictsWithExisting);
  EXPECT_TRUE(s_.monitors->GetByNode(ctx_, "sstp_office")->Enabled);

  EXPECT_EQ(s_.nodes->Get(ctx_, "sstp_depot")->LifecycleStatus, "disabled");
  auto depot_service = s_.services->GetByNode(ctx_, "sstp_depot");
  EXPECT_EQ(depot_service->DesiredState, "stopped");
  EXPECT_EQ(depot_service->StartupPolicy, "disabled");
  auto depot_route = s_.routes->GetByNode(ctx_, "sstp_depot");
  EXPECT_EQ(depot_route->RouteApplyMode, "custom_route_script");
  EXPECT_TRUE(depot_route->ConflictsWithExisting);
  // A missing device is stored as no value, not as an empty name.
  EXPECT_FALSE(s_.runtimes->GetByNode(ctx_, "sstp_depot")->PPPInterface.has_value());

  // A unit without a route network is seeded without a route.
  auto lab_route = s_.routes->GetByNode(ctx_, "sstp_lab");
  EXPECT_TRUE(!lab_route && base::Is(lab_route.error(), repository::ErrNotFound));
  EXPECT_TRUE(s_.services->GetByNode(ctx_, "sstp_lab"));

  // Once the store holds nodes nothing is seeded again.
  ASSERT_TRUE(s_.nodes->Delete(ctx_, "sstp_lab"));
  ASSERT_TRUE(Full().SeedFromDiscoveryIfEmpty(ctx_, Inventory(kInventory)));
  EXPECT_EQ(*s_.nodes->Count(ctx_), 2);
}

TEST_F(BootstrapServiceTest, NothingToDo) {
  // An empty path and an absent file both count as success with nothing seeded, so a start without
  // an inventory goes through.
  EXPECT_TRUE(Full().SeedFromDiscoveryIfEmpty(ctx_, ""));
  EXPECT_TRUE(Full().SeedFromDiscoveryIfEmpty(ctx_, s_.dir.File("missing/../absent.json")));
  EXPECT_EQ(*s_.nodes->Count(ctx_), 0);
}

TEST_F(BootstrapServiceTest, Failures) {
  // Prefixes are compared because the rest of the text comes from the layer below. In the last
  // case the first unit is valid and the second claims the same subnet, so its route cannot be
  // saved.
  struct Case {
    std::string name, text, prefix;
  } cases[] = {
      {"not json", "{services: [", "decode discovery inventory: "},
      {"wrong type", R"({"services": [{"dns_ok": "yes"}]})", "decode discovery inventory: "},
      {"taken subnet",
       R"({"services": [{"service_name": "sstpA.service", "route_network": "10.0.0.0/8"},
                        {"service_name": "sstpB.service", "route_network": "10.0.0.0/8"}]})",
       "save discovered node route sstpB.service: "},
  };
  for (const auto& c : cases) {
    // The cases share one store. This works because each failure leaves it empty; a leftover node
    // would make the next call skip the seeding and succeed.
    auto st = Full().SeedFromDiscoveryIfEmpty(ctx_, Inventory(c.text));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with(c.prefix)) << c.name << ": " << st.error().Text();
  }
  // Nothing of a failed seeding stays, so the next start seeds again.
  EXPECT_EQ(*s_.nodes->Count(ctx_), 0);

  // A separate store for the read failure. Unlike an absent file, an inventory that cannot be read
  // is an error, with a prefix of its own to set it apart from a decode failure.
  testsupport::StoreEnv fresh;
  BootstrapService b(fresh.store, clock_);
  auto unreadable = b.SeedFromDiscoveryIfEmpty(ctx_, fresh.dir.File(""));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Text().starts_with("read discovery inventory: "))
      << unreadable.error().Text();
}

}  // namespace
}  // namespace usecase::node
