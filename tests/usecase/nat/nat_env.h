// The environment of the NAT use-case tests: a real store file, an in-process node host and NAT
// table, the three NAT services over them, and a clock that moves on after every command so
// that ids never repeat.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_host.h"
#include "support/fake_nat_host.h"
#include "support/store_env.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/nat/query_service.h"

namespace usecase::nat {

class NATEnv : public ::testing::Test {
 protected:
  // A stored node with a route to `subnet` ("" for none).
  void SeedNode(const std::string& id, const std::string& subnet) {
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = id, .Code = id, .DisplayName = id, .Version = 1}));
    if (subnet.empty()) return;
    ASSERT_TRUE(s_.routes->Save(
        ctx_, {.ID = id + ":route", .NodeID = id, .RemoteSubnet = subnet, .Version = 1}));
  }

  static CreateInput Forward(std::int64_t port, std::string destination = "10.10.0.5") {
    return {.NodeID = "sstp_office",
            .Name = "Camera",
            .ExternalIP = "203.0.113.5",
            .ExternalPort = port,
            .Protocol = "tcp",
            .DestinationIP = std::move(destination),
            .DestinationPort = 554,
            .Purpose = "rtsp",
            .Comment = "front door",
            .Enabled = true};
  }

  // Runs a command and moves the clock on by a millisecond.
  template <class R>
  R Tick(R r) {
    clock_->Set(clock_->Now().Add(std::chrono::milliseconds(1)));
    return r;
  }
  domain::Job MustCreate(const CreateInput& in) {
    auto job = Tick(cmd_.Create(ctx_, in));
    EXPECT_TRUE(job) << job.error().Text();
    return job ? *job : domain::Job{};
  }
  domain::NATRule StoredRule(const std::string& id) {
    auto r = s_.nat_rules->Get(ctx_, id);
    EXPECT_TRUE(r) << id;
    return r ? *r : domain::NATRule{};
  }
  // Marks every stored rule as an apply job would.
  void MarkAll(std::string_view status) {
    auto rules = s_.nat_rules->List(ctx_);
    ASSERT_TRUE(rules);
    for (domain::NATRule r : *rules) {
      r.VerificationStatus = status;
      r.Version++;
      ASSERT_TRUE(s_.nat_rules->Save(ctx_, r));
    }
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<testsupport::FakeHost> nodes_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::FakeNATHost> nat_ = std::make_shared<testsupport::FakeNATHost>();
  CommandService cmd_{s_.store, nat_, nodes_, clock_};
  ActionService act_{s_.store, clock_};
  QueryService query_{s_.store, nat_, nodes_, clock_};
};

}  // namespace usecase::nat
