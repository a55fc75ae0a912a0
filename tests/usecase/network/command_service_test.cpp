// The policy update and the operator's apply against a real store file: defaults, the version
// check, the kept passphrase, the audit entries, and one transaction per command (a failed
// write, or a refused field, leaves the file exactly as it was).
#include "usecase/network/command_service.h"

#include <gtest/gtest.h>

#include "storage/repository/errors.h"
#include "support/store_env.h"
#include "usecase/network/action_service.h"
#include "usecase/network/errors.h"

namespace usecase::network {
namespace {

using testsupport::StoreEnv;

// GoogleTest builds a new fixture for each test, so each starts with its own store and clock. The
// services are handed the same clock pointer that Later() moves, and so see the new time at their
// next call.
class NetworkCommandTest : public ::testing::Test {
 protected:
  base::Result<domain::NetworkAccessPolicy> Update(UpdateInput in) {
    // A new service for each call keeps nothing in memory between updates: whatever a later update
    // knows of an earlier one has come through the store.
    return CommandService(env_.store, clock_).UpdatePolicy(ctx_, in);
  }
  domain::NetworkAccessPolicy Stored() {
    auto p = env_.policies->Get(ctx_);
    // ASSERT_TRUE cannot be used in a function that returns a value. The check records the
    // failure, and the empty policy returned below keeps the test from dereferencing an error.
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : domain::NetworkAccessPolicy{};
  }
  // The clock stands still unless a test moves it, which is what lets the tests compare whole
  // timestamps and ids.
  void Later(std::chrono::seconds d) { clock_->Set(clock_->Now().Add(d)); }

  StoreEnv env_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
};

UpdateInput accessPoint(std::int64_t version, std::string psk) {
  // Blanks and letter case are deliberately untidy, to be stored as "wlan0", "wifi_ap" and "DE".
  // Fields left out here, such as the channel and subnet, receive their defaults in the merge.
  return {.Version = version,
          .Enabled = true,
          .InterfaceName = " wlan0 ",
          .AccessMode = " WIFI_AP ",
          .WiFiSSID = "Office",
          .WiFiPSK = std::move(psk),
          .WiFiCountry = " de "};
}

TEST_F(NetworkCommandTest, FirstUpdateWithVersionZeroStoresTheDefaults) {
  auto saved = Update({.Version = 0});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(base::json::Encode(Stored()),
            R"({"id":"network_access_policy","enabled":false,"interface_name":"",)"
            R"("access_mode":"wired","mode":"nat","scope":"all_live_sstp_routes",)"
            R"("wifi_country":"US","wifi_channel":6,"wifi_subnet":"10.77.0.1/24",)"
            R"("wifi_dhcp_start":"10.77.0.50","wifi_dhcp_end":"10.77.0.200",)"
            R"("created_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("updated_at":"2024-06-10T06:13:20.123456789Z","version":1})");
  EXPECT_EQ(base::json::Encode(*saved), base::json::Encode(Stored()));
  auto audit = env_.audits->List(ctx_);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(base::json::Encode((*audit)[0]),
            R"({"id":"audit_1718000000123456789","action":"network.access.update",)"
            R"("object_type":"network_access_policy","object_id":"network_access_policy",)"
            R"("result_status":"accepted","created_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("actor":"system"})");
}

TEST_F(NetworkCommandTest, VersionMustMatch) {
  // Nothing is stored yet, so the expected version is 0 and 1 is refused. The lookup below then
  // shows that the refusal did not create the defaults on the way.
  auto first = Update({.Version = 1});
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrVersionMismatch));
  EXPECT_EQ(first.error().Text(), "network access policy version mismatch");
  EXPECT_TRUE(base::Is(env_.policies->Get(ctx_).error(), repository::ErrNotFound));

  ASSERT_TRUE(Update({.Version = 0}));
  // Moves time between the two accepted updates, so that CreatedAt kept from the first and
  // UpdatedAt taken from the second can be told apart.
  Later(std::chrono::seconds(5));
  // The store is at version 1 by now. Sending 0 again is what a client would do that read the
  // policy before the first update.
  auto stale = Update({.Version = 0, .Enabled = true, .InterfaceName = "eth1"});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrVersionMismatch));
  auto next = Update({.Version = 1, .Enabled = true, .InterfaceName = "eth1"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Version, 2);
  EXPECT_EQ(next->CreatedAt, testsupport::TestNow());
  EXPECT_EQ(next->UpdatedAt, testsupport::TestNow().Add(std::chrono::seconds(5)));
  // Four updates were tried and two accepted, so two entries: a version mismatch leaves no audit
  // trail.
  EXPECT_EQ(env_.audits->List(ctx_)->size(), 2u);
}

TEST_F(NetworkCommandTest, PassphraseIsKeptWhenEmptyAndCheckedWhenKept) {
  // An access point without a passphrase is refused; disabled it is accepted.
  auto refused = Update(accessPoint(0, ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "wifi_psk must be at least 8 characters when access_mode is wifi_ap");
  // The same input as the refused one except for Enabled. It is stored as version 1 with an empty
  // passphrase, which the next step has to supply.
  UpdateInput disabled = accessPoint(0, "");
  disabled.Enabled = false;
  ASSERT_TRUE(Update(disabled));

  auto saved = Update(accessPoint(1, " first-passphrase "));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->AccessMode, "wifi_ap");
  EXPECT_EQ(saved->InterfaceName, "wlan0");
  EXPECT_EQ(saved->WiFiCountry, "DE");
  EXPECT_EQ(Stored().WiFiPSK, "first-passphrase");

  // Answers never carry the passphrase, so a client sends it back empty: it stays.
  auto kept = Update(accessPoint(2, ""));
  // An empty passphrase was refused at the start and passes here, because validation looks at the
  // merged policy, which already holds the stored one. The version still rises from 2 to 3
  // although nothing else changed.
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(Stored().WiFiPSK, "first-passphrase");
  EXPECT_EQ(Stored().Version, 3);

  auto replaced = Update(accessPoint(3, "second-passphrase"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Stored().WiFiPSK, "second-passphrase");
}

TEST_F(NetworkCommandTest, RefusalsWriteNothingAndNeverQuoteThePassphrase) {
  ASSERT_TRUE(Update(accessPoint(0, "the-passphrase")));
  // Taken after the accepted update, so it holds both the policy and its audit entry; an extra row
  // of either kind would show in the comparison at the end.
  const auto before = env_.Dump();
  // Each input sends version 1, which stays current because no case succeeds, so the refusal comes
  // from the field checks. The messages show folded values: "Bridge" is reported as bridge and "
  // SOME " as some. The one-letter passphrase in the last case is not empty, so it replaces the
  // stored one and fails the length check.
  struct Case {
    UpdateInput in;
    std::string want;
  } cases[] = {
      {{.Version = 1, .Enabled = true}, "interface_name is required when policy is enabled"},
      {{.Version = 1, .AccessMode = "Bridge"}, "unsupported access_mode: bridge"},
      {{.Version = 1, .Scope = " SOME "}, "unsupported scope: some"},
      {{.Version = 1, .InterfaceName = std::string(16, 'w')},
       "interface_name must be at most 15 bytes"},
      {{.Version = 1, .WiFiPSK = "pass\nphrase-123"},
       "wifi_psk must not hold line breaks or other control characters"},
      {{.Version = 1, .WiFiPSK = std::string(64, 'p')}, "wifi_psk must be at most 63 bytes"},
      {{.Version = 1, .WiFiCountry = "Deutschland"}, "wifi_country must be two letters such as US"},
      {accessPoint(1, "x"), "wifi_psk must be at least 8 characters when access_mode is wifi_ap"},
  };
  for (const Case& c : cases) {
    auto r = Update(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(env_.Dump(), before);
}

TEST_F(NetworkCommandTest, ApplyQueuesALabelledJobWithTheReasonInTheAudit) {
  ActionService actions(env_.store, clock_);
  // No policy has been saved, and the apply still succeeds: a missing record is treated like a
  // disabled one, hence the target "disabled" in the job below.
  auto first = actions.Apply(ctx_, "operator <asked>");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(base::json::Encode(*first),
            R"({"id":"job_1718000000123456789","job_type":"network.access.apply",)"
            R"("target_type":"network_access","target_id":"disabled","status":"pending",)"
            R"("created_at":"2024-06-10T06:13:20.123456789Z",)"
            R"("updated_at":"2024-06-10T06:13:20.123456789Z","version":1})");
  auto audit = env_.audits->List(ctx_);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].ID, "audit_1718000000123456789");
  EXPECT_EQ((*audit)[0].Action, "network.access.apply");
  EXPECT_EQ((*audit)[0].ObjectType, "network_access_policy");
  // The operator's reason goes into the audit entry's object id, unescaped; the job's JSON above
  // has no trace of it.
  EXPECT_EQ((*audit)[0].ObjectID, "operator <asked>");

  struct Case {
    domain::NetworkAccessPolicy stored;
    std::string target;
  } cases[] = {
      {{.Enabled = true, .InterfaceName = "wlan0", .AccessMode = "wifi_ap"}, "wifi_ap:wlan0"},
      {{.Enabled = true, .InterfaceName = "eth1", .AccessMode = "wired"}, "eth1"},
      // The stored record as it is, not normalized.
      {{.Enabled = true, .InterfaceName = "wlan0", .AccessMode = "WiFi_AP"}, "wlan0"},
      {{.Enabled = false, .InterfaceName = "wlan0", .AccessMode = "wifi_ap"}, "disabled"},
      {{.Enabled = true, .InterfaceName = "", .AccessMode = "wifi_ap"}, "disabled"},
  };
  // Taken by value because the id is filled in on the copy.
  for (Case c : cases) {
    c.stored.ID = "network_access_policy";
    // Saved through the repository rather than an update, which would fold "WiFi_AP" to "wifi_ap"
    // and hide the case where the target is the bare interface name.
    ASSERT_TRUE(env_.policies->Save(ctx_, c.stored));
    // Job and audit ids are built from the clock, so each round gets its own second.
    Later(std::chrono::seconds(1));
    auto job = actions.Apply(ctx_, "");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->TargetID, c.target);
  }
}

// Each command runs once to count its writes, then once per write with that write failing:
// the store holds exactly what it held before.
TEST_F(NetworkCommandTest, AFailedWriteLeavesTheStoreAsItWas) {
  struct Scenario {
    std::string name;
    // The store is a parameter, so the same command can run against a new one each time; the clock
    // and context come from the fixture.
    std::function<base::Status(StoreEnv&)> run;
  } scenarios[] = {
      {"update",
       [&](StoreEnv& e) {
         // Version 0 fits the empty store that each run starts with. Any other number would be
         // refused before a write could fail.
         auto r = CommandService(e.store, clock_).UpdatePolicy(ctx_, accessPoint(0, "passphrase"));
         return r ? base::Ok() : base::Status(r.error());
       }},
      {"apply",
       [&](StoreEnv& e) {
         auto r = ActionService(e.store, clock_).Apply(ctx_, "why");
         return r ? base::Ok() : base::Status(r.error());
       }},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    long writes = 0;
    {
      StoreEnv env;
      ASSERT_TRUE(sc.run(env));
      writes = env.store->Writes();
    }
    // Two writes each: the policy or the job, and its audit entry. The check also stops the loop
    // below from passing without having run.
    ASSERT_EQ(writes, 2);
    // Index 0 fails the first write. Index 1 is the telling one: the first write has already gone
    // through and must be rolled back.
    for (long k = 0; k < writes; ++k) {
      StoreEnv env;
      const auto before = env.Dump();
      env.store->FailWriteAt(k);
      base::Status st = sc.run(env);
      ASSERT_FALSE(st);
      // Makes sure the command failed because of the injected error and not, say, on validation,
      // which would leave the store unchanged as well.
      EXPECT_TRUE(base::Is(st.error(), testsupport::ErrInjected)) << st.error().Text();
      EXPECT_EQ(env.Dump(), before);
    }
  }
}

}  // namespace
}  // namespace usecase::network
