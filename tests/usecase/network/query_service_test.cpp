// The read side against a real store and the in-process host: the policy as readers see it,
// the sorted interfaces, and the preview with its subnets, uplinks, warnings and render.
#include "usecase/network/query_service.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/store_env.h"

namespace usecase::network {
namespace {

using testsupport::LiveNode;

// Both host slots of the service are filled from one fake, so what a test sets on host_ is seen
// whichever slot the service reads.
class NetworkQueryTest : public ::testing::Test {
 protected:
  // A fresh service on each call, over the same store and host. With false both host slots get a
  // null pointer, which the service has to take as "no host" and not as a failed one.
  QueryService Query(bool with_host = true) {
    return QueryService(env_.store, with_host ? host_ : nullptr, with_host ? host_ : nullptr,
                        testsupport::TestClock());
  }
  // The assertion sits in a helper, so a failed save marks the test failed but leaves just this
  // helper; the calling test runs on.
  void Store(domain::NetworkAccessPolicy p) { ASSERT_TRUE(env_.policies->Save(ctx_, p)); }

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(NetworkQueryTest, PolicyIsTheDefaultOrTheStoredOneNormalized) {
  // Nothing is stored yet, so the default comes back: version 0 and a creation time taken from the
  // test clock.
  auto none = Query().Policy(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Version, 0);
  EXPECT_EQ(none->AccessMode, "wired");
  EXPECT_EQ(none->CreatedAt, testsupport::TestNow());

  Store({.ID = "network_access_policy",
         .Enabled = true,
         .InterfaceName = " wlan0 ",
         .AccessMode = "WIFI_AP",
         .WiFiPSK = "passphrase",
         .Version = 3});
  auto stored = Query().Policy(ctx_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->InterfaceName, "wlan0");
  EXPECT_EQ(stored->AccessMode, "wifi_ap");
  EXPECT_EQ(stored->WiFiSubnet, "10.77.0.1/24");
  EXPECT_EQ(stored->Version, 3);
}

TEST_F(NetworkQueryTest, InterfacesAreSortedByName) {
  // Given in an order that is not sorted. By characters "enp3s0" comes before "eth0", as n sorts
  // before t.
  host_->SetInterfaces({{.Name = "wlan0"}, {.Name = "eth0"}, {.Name = "enp3s0"}});
  auto list = Query().Interfaces(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "enp3s0");
  EXPECT_EQ((*list)[2].Name, "wlan0");
  // No host gives an empty list and success; a host that fails gives its error. Callers can tell
  // the two apart.
  auto none = Query(false).Interfaces(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The working fake stays in the first host slot and the failing one takes the second, so the
  // error shows that interfaces are read through the second.
  auto down = QueryService(env_.store, host_, testsupport::DownHost(), testsupport::TestClock());
  auto failed = down.Interfaces(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "host unreachable");
}

TEST_F(NetworkQueryTest, PreviewOfAnEnabledNATPolicy) {
  Store({.ID = "network_access_policy",
         .Enabled = true,
         .InterfaceName = "eth1",
         .AccessMode = "wired",
         .Mode = "nat",
         .Version = 2});
  host_->SetInterfaces({{.Name = "eth1"}, {.Name = "eth0"}});
  // Covers the cleaning of uplinks: " eth0 " is trimmed, the empty name dropped and the second
  // eth0 merged, leaving eth0 and eth2.
  host_->SetDefaultRoutes({" eth0 ", "", "eth0", "eth2"});
  host_->SetNodes({LiveNode("sstp_b", "sstpB.service", "active", "10.9.0.0/24"),
                   LiveNode("sstp_a", "sstpA.service", "active", "10.10.0.0/16"),
                   LiveNode("sstp_c", "sstpC.service", "failed", "")});
  auto preview = Query().Preview(ctx_);
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->AllowedSubnets, (std::vector<std::string>{"10.10.0.0/16", "10.9.0.0/24"}));
  EXPECT_EQ(preview->UplinkIfaces, (std::vector<std::string>{"eth0", "eth2"}));
  EXPECT_EQ(preview->Interfaces[0].Name, "eth0");
  EXPECT_TRUE(preview->Changed);
  EXPECT_TRUE(preview->Warnings.empty());
  // The rule joins both sources: eth1 comes from the stored policy, the subnet from a live node.
  EXPECT_NE(
      preview->DesiredRender.find("-A SSTP_ACCESS_NAT -i eth1 -d 10.10.0.0/16 -j MASQUERADE\n"),
      std::string::npos);
  EXPECT_EQ(preview->Timestamp, testsupport::TestNow());
  // Pins the order of the encoded fields as well as their values. Between them the three checks
  // cover the start, the middle and the end of the text.
  std::string json = base::json::Encode(*preview);
  EXPECT_TRUE(json.starts_with(R"({"policy":{"id":"network_access_policy","enabled":true,)"))
      << json;
  EXPECT_NE(json.find(R"("allowed_subnets":["10.10.0.0/16","10.9.0.0/24"],)"
                      R"("uplink_interfaces":["eth0","eth2"],"desired_render":"# access_mode:)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("changed":true,"timestamp":"2024-06-10T06:13:20.123456789Z"})"))
      << json;
}

TEST_F(NetworkQueryTest, PreviewWithoutAHostWarnsAndIsNotChanged) {
  // With no host neither subnets nor uplinks can be found. Each gap gives its own warning, subnets
  // first, and the preview still succeeds.
  Store({.ID = "network_access_policy", .Enabled = true, .InterfaceName = "eth1", .Mode = "nat"});
  auto preview = Query(false).Preview(ctx_);
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->Warnings,
            (std::vector<std::string>{"no live sstp routes detected",
                                      "no default-route uplink interfaces detected"}));
  EXPECT_FALSE(preview->Changed);
  std::string json = base::json::Encode(*preview);
  // Empty lists are written as [] and stay in the output, unlike warnings, which are left out when
  // there are none.
  EXPECT_NE(json.find(R"("interfaces":[],"allowed_subnets":[],"uplink_interfaces":[],)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("changed":false,"warnings":["no live sstp routes detected",)"),
            std::string::npos)
      << json;
}

TEST_F(NetworkQueryTest, PreviewOfADisabledPolicyHasNoWarnings) {
  // Nothing is stored, so this previews the default policy, which is disabled. Missing routes and
  // uplinks then give no warning, although the fake host was told of none.
  auto preview = Query().Preview(ctx_);
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->DesiredRender, "# network access policy is disabled\n");
  EXPECT_TRUE(preview->Warnings.empty());
  EXPECT_FALSE(preview->Changed);
  EXPECT_EQ(base::json::Encode(*preview).find("warnings"), std::string::npos);
}

TEST_F(NetworkQueryTest, PreviewFailsWholeWhenTheHostFails) {
  // A host that is there but fails gives an error instead of a preview with gaps and warnings.
  host_->SetDown(true);
  auto preview = Query().Preview(ctx_);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().Text(), "host unreachable");
}

}  // namespace
}  // namespace usecase::network
