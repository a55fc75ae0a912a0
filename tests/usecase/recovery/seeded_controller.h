// A controller over a store file of its own, filled the way an operator fills one: nodes, port
// forwards and the access policy through their commands, each at an instant of its own, with
// export and restore over the same store. Two controllers seeded alike hold the same records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/nat/command_service.h"
#include "usecase/network/command_service.h"
#include "usecase/node/command_service.h"
#include "usecase/recovery/export_service.h"
#include "usecase/recovery/restore_service.h"

namespace testsupport {

class SeededController {
 public:
  explicit SeededController(std::string signing_key = "")
      : nodes(env.store, clock),
        nat(env.store, host, host, clock),
        network(env.store, clock),
        exporter(env.store, clock, {.installation_id = "deck-1", .signing_key = signing_key}),
        restorer(env.store, clock, signing_key) {}

  void Tick() { clock->Set(clock->Now().Add(std::chrono::milliseconds(1))); }

  void CreateNode(const std::string& code, const std::string& subnet, const std::string& password,
                  const std::string& gateway = "") {
    Tick();
    usecase::node::CreateInput in;
    in.Code = code;
    in.DisplayName = "Node " + code;
    in.Host = "vpn." + code + ".example";
    in.Password = password;
    in.Route.RemoteSubnet = subnet;
    in.Route.RemoteGateway = gateway;
    in.Monitor.Enabled = true;
    auto job = nodes.Create(ctx, in);
    ASSERT_TRUE(job) << job.error().Text();
  }

  void CreateRule(const std::string& node_id, std::int64_t port, const std::string& destination) {
    Tick();
    auto job = nat.Create(ctx, {.NodeID = node_id,
                                .Name = "forward " + std::to_string(port),
                                .ExternalIP = "203.0.113.5",
                                .ExternalPort = port,
                                .Protocol = "tcp",
                                .DestinationIP = destination,
                                .DestinationPort = 80,
                                .Purpose = "http",
                                .Comment = "",
                                .Enabled = true});
    ASSERT_TRUE(job) << job.error().Text();
  }

  // Three nodes (one archived), two port forwards, and an access point with its passphrase.
  void Seed() {
    CreateNode("office", "10.20.0.0/24", "office-pass", "10.20.0.1");
    CreateNode("branch", "10.30.0.0/24", "branch-pass");
    CreateNode("old", "10.40.0.0/24", "");
    Tick();
    ASSERT_TRUE(nodes.Archive(ctx, "sstp_old", {.Version = 1, .Mode = "archive"}));
    CreateRule("sstp_office", 8080, "10.20.0.5");
    CreateRule("sstp_branch", 2222, "10.30.0.9");
    Tick();
    auto policy = network.UpdatePolicy(ctx, {.Version = 0,
                                             .Enabled = true,
                                             .InterfaceName = "wlan0",
                                             .AccessMode = "wifi_ap",
                                             .WiFiSSID = "deck",
                                             .WiFiPSK = "wifi-pass-123"});
    ASSERT_TRUE(policy) << policy.error().Text();
  }

  usecase::recovery::SealedDocument Export() {
    auto sealed = exporter.Export(ctx);
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : usecase::recovery::SealedDocument{};
  }

  usecase::recovery::RestoreOutcome Restore(const usecase::recovery::SealedDocument& doc,
                                            usecase::recovery::RestoreMode mode, bool dry_run) {
    auto out = restorer.Restore(ctx, {.document = doc.text,
                                      .hash = doc.hash,
                                      .signature = doc.signature,
                                      .mode = mode,
                                      .dry_run = dry_run});
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : usecase::recovery::RestoreOutcome{};
  }

  base::ContextPtr ctx = base::Context::Background();
  StoreEnv env;
  std::shared_ptr<base::FixedClock> clock = TestClock();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  usecase::node::CommandService nodes;
  usecase::nat::CommandService nat;
  usecase::network::CommandService network;
  usecase::recovery::ExportService exporter;
  usecase::recovery::RestoreService restorer;
};

}  // namespace testsupport
