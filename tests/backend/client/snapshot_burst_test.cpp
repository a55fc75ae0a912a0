// A burst of 1,000 node creations through the node commands, each asking for a snapshot, with the real
// publisher and backend client posting to the tests' own loopback backend, which holds its first
// answer through the burst: two posts go out, never more than one at a time, the last carries
// the final state with a valid hash and signature, and no descriptor is left behind.
#include <gtest/gtest.h>

#include "backend/client/backend_client.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "support/test_backend.h"
#include "usecase/node/command_service.h"
#include "usecase/system/snapshot_publisher.h"

namespace {

using namespace std::chrono_literals;

// The wiring's notices, without the dispatcher: a stored change asks the publisher.
class SnapshotNotices final : public usecase::port::ChangeNotices {
 public:
  explicit SnapshotNotices(std::shared_ptr<usecase::port::SnapshotRequests> publisher)
      : publisher_(std::move(publisher)) {}
  void SnapshotDue(const std::string& reason) override { publisher_->PublishAsync(reason); }
  void JobQueued() override {}

 private:
  std::shared_ptr<usecase::port::SnapshotRequests> publisher_;
};

TEST(SnapshotBurstTest, AThousandChangesCostTwoPosts) {
  constexpr int kChanges = 1000;
  testsupport::StoreEnv env;
  testsupport::LogCapture log;
  testsupport::TestBackend backend({.signing_key = "sign-key"});
  backend.Script([](int n) { return testsupport::BackendAnswer{.hold = n == 0}; });
  // The held post must outlast the burst, which takes far longer on a loaded machine: the
  // client's and the publisher's time limits are raised from their 10 seconds.
  auto client =
      backend::Client::New({.BaseURL = backend.URL(), .BearerToken = "tok", .Timeout = 120s});
  ASSERT_TRUE(client);
  auto clock = std::make_shared<base::SystemClock>();
  auto publisher = std::make_shared<usecase::system::SnapshotPublisher>(
      usecase::system::SnapshotSettings{
          .installation_id = "inst-1", .signing_key = "sign-key", .timeout = 120s},
      env.store, *client, clock, log.logger);
  usecase::node::CommandService commands(env.store, clock,
                                         std::make_shared<SnapshotNotices>(publisher));
  auto create = [&](int i) -> bool {
    usecase::node::CreateInput in{.Code = "n" + std::to_string(i),
                                  .DisplayName = "N",
                                  .Host = "vpn.example.net",
                                  .Password = "pw" + std::to_string(i)};
    return commands.Create(base::Context::Background(), in).has_value();
  };

  const int fds_before = testsupport::OpenDescriptors();
  ASSERT_TRUE(create(0));
  ASSERT_TRUE(backend.WaitForRequests(1, 10s));  // the first post is in flight, held
  for (int i = 1; i < kChanges; ++i) ASSERT_TRUE(create(i));
  backend.Release();
  publisher->Stop(base::Context::WithTimeout(base::Context::Background(), 30s));
  ASSERT_TRUE(backend.WaitIdle(10s));

  auto posts = backend.Requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(backend.MaxInFlight(), 1);
  const auto& last = posts.back();
  EXPECT_TRUE(last.snapshot.hash_ok);
  EXPECT_EQ(last.snapshot.reason, "node.create");
  EXPECT_TRUE(last.snapshot.signature_ok);
  EXPECT_EQ(last.authorization, "Bearer tok");
  auto body = base::json::Parse(last.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("nodes")->Items().size(), size_t{kChanges});
  EXPECT_NE(last.body.find(R"("password":"pw999")"), std::string::npos);
  EXPECT_EQ(log.Text(), "");  // nothing failed
  EXPECT_EQ(testsupport::OpenDescriptors(), fds_before);
}

}  // namespace
