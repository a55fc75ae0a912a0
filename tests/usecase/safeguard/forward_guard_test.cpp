// The guard on port forwards as a table: which forwards would cut the operator off (ssh, the
// API's own port, a local service's port on every interface), which would not (udp, disabled,
// archived, loopback listeners, listeners on another address), what "force" does, and how a
// host that cannot list its listeners is handled; then the preview's warnings.
#include "usecase/safeguard/forward_guard.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace usecase::safeguard {
namespace {

using port::ListeningSocket;

domain::NATRule forward(std::int64_t port, std::string external_ip = "203.0.113.5",
                        std::string protocol = "tcp") {
  return domain::NATRule{.ID = "nat_patch_1",
                         .Name = "cam",
                         .ExternalIP = std::move(external_ip),
                         .ExternalPort = port,
                         .Protocol = std::move(protocol),
                         .DestinationIP = "10.20.0.5",
                         .DestinationPort = 554,
                         .LifecycleStatus = "active",
                         .Enabled = true};
}

const std::vector<ListeningSocket> kListeners = {
    {"tcp", "0.0.0.0", 22},       {"tcp6", "::", 22},         {"tcp", "127.0.0.53", 53},
    {"tcp", "0.0.0.0", 443},      {"tcp6", "::1", 631},       {"tcp", "198.51.100.7", 5432},
    {"tcp6", "::ffff:203.0.113.5", 9090}, {"tcp", "203.0.113.0", 3000},
};

TEST(ForwardGuardTest, WhatCutsTheOperatorOff) {
  struct Case {
    const char* name;
    domain::NATRule rule;
    const char* risk;  // a part of the first reason; "" for none
  } cases[] = {
      {"ssh", forward(22), "the port of remote logins (ssh)"},
      {"ssh on a prefix", forward(22, "0.0.0.0/0"), "(ssh)"},
      {"the API's own port", forward(8080), "the port vpndeck listens on"},
      {"a local service on every address", forward(443), "where a local service listens (0.0.0.0:443)"},
      {"a listener on the forward's own address", forward(9090), "([::ffff:203.0.113.5]:9090)"},
      {"a listener inside the forward's prefix", forward(3000, "203.0.113.0/24"),
       "(203.0.113.0:3000)"},
      {"a free port", forward(8554), ""},
      {"a resolver on loopback only", forward(53), ""},
      {"an IPv6 loopback listener", forward(631), ""},
      {"a listener on another address", forward(5432), ""},
      {"udp on the ssh port", forward(22, "203.0.113.5", "udp"), ""},
      {"udp on a service's port", forward(443, "203.0.113.5", "udp"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> risks = forwardRisks(c.rule, 8080, kListeners);
    if (*c.risk == '\0') {
      EXPECT_TRUE(risks.empty()) << risks.front();
      continue;
    }
    ASSERT_FALSE(risks.empty());
    EXPECT_NE(risks.front().find(c.risk), std::string::npos) << risks.front();
  }
  domain::NATRule disabled = forward(22);
  disabled.Enabled = false;
  EXPECT_TRUE(forwardRisks(disabled, 8080, kListeners).empty());
  domain::NATRule archived = forward(22);
  archived.LifecycleStatus = "archived";
  EXPECT_TRUE(forwardRisks(archived, 8080, kListeners).empty());
  // Without a known controller port only the other two checks remain.
  EXPECT_TRUE(forwardRisks(forward(8080), 0, {}).empty());
}

TEST(ForwardGuardTest, ListenPortOfTheControllersAddress) {
  struct Case {
    const char* addr;
    std::int64_t port;
  } cases[] = {{":8080", 8080}, {"127.0.0.1:9000", 9000}, {"[::]:8443", 8443},
               {"localhost", 0}, {":0", 0},             {":99999", 0},
               {":80x", 0},     {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(listenPort(c.addr), c.port) << c.addr;
}

TEST(ForwardGuardTest, ChecksRefuseUnlessForcedAndSurviveAHostWithoutAnAnswer) {
  auto host = std::make_shared<testsupport::FakeHost>();
  host->SetListeners(kListeners);
  ForwardGuard guard(8080, host);
  const auto ctx = base::Context::Background();

  auto refused = guard.Check(ctx, forward(443), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "forward refused: it takes tcp port 443 on 203.0.113.5, where a local service listens "
            "(0.0.0.0:443): forwards match every interface, so that service would be cut off; "
            "send \"force\": true to store it anyway");
  EXPECT_TRUE(guard.Check(ctx, forward(443), true));
  EXPECT_TRUE(guard.Check(ctx, forward(8554), false));

  // The host cannot say what listens: ssh and the API's port are still refused.
  host->SetListeners({}, true);
  EXPECT_TRUE(guard.Check(ctx, forward(443), false));
  EXPECT_FALSE(guard.Check(ctx, forward(22), false));
  EXPECT_FALSE(guard.Check(ctx, forward(8080), false));
}

TEST(ForwardGuardTest, ThePreviewWarnsOfEveryRiskyForwardAndOfUnknownListeners) {
  auto host = std::make_shared<testsupport::FakeHost>();
  host->SetListeners(kListeners);
  ForwardGuard guard(8080, host);
  const auto ctx = base::Context::Background();
  domain::NATRule unnamed = forward(443);
  unnamed.ID = "nat_live|tcp|203.0.113.5|443|10.20.0.5|554";
  unnamed.Name = "";
  const std::vector<std::string> warnings =
      guard.Warnings(ctx, {forward(22), forward(8554), unnamed});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("port forward cam: it takes tcp port 22", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("port forward nat_live|tcp|203.0.113.5|443|10.20.0.5|554: ", 0), 0u)
      << warnings[1];
  EXPECT_TRUE(guard.Warnings(ctx, {forward(8554)}).empty());

  host->SetListeners({}, true);
  const std::vector<std::string> unknown = guard.Warnings(ctx, {forward(443)});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].rfind("the host's listening sockets are unknown (listeners unavailable)", 0),
            0u)
      << unknown[0];
}

}  // namespace
}  // namespace usecase::safeguard
