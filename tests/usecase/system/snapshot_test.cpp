// The snapshot publisher against a real store file and an in-process backend: the document and
// the request byte for byte, hash and signature checked with OpenSSL by the test's own code,
// the settings' edge cases, and the worker (one post in flight, later requests folded into one,
// failures logged, a clean stop).
#include "usecase/system/snapshot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "support/test_backend.h"
#include "usecase/system/snapshot_publisher.h"

namespace usecase::system {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using usecase::port::SnapshotPublishRequest;

// A backend in the test's hands: records what it is sent, and can fail or hold each post.
class FakeBackend final : public usecase::port::SnapshotBackend {
 public:
  // Records the request before it waits, so a test can see a post that is still held. The wait
  // gives up the mutex, which lets Posts and Release run meanwhile, and it wakes every 5 ms
  // because cancelling the context does not signal the condition variable.
  base::Status PublishSnapshot(const base::ContextPtr& ctx,
                               const SnapshotPublishRequest& request) override {
    std::unique_lock lock(mu_);
    posts_.push_back(request);
    // Counts the posts that have entered and not yet left. The highest value is kept so that an
    // overlap is still visible after it has ended.
    int now = ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, now);
    cv_.notify_all();
    while (held_ && !ctx->Done()) cv_.wait_for(lock, 5ms);
    --in_flight_;
    // Cancellation is looked at before the configured failure, so a held post that is cancelled
    // reports the context's error.
    if (ctx->Done()) return ctx->Err();
    if (fail_) return base::Fail(*fail_);
    return base::Ok();
  }

  // Affects posts that arrive from now on as well as one already waiting, so tests call it before
  // they request a publication.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // The failure stays in force for later posts, and a second call replaces the text.
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  // Returns a copy made under the lock, because the publisher's worker may append while the test
  // reads.
  std::vector<SnapshotPublishRequest> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SnapshotPublishRequest> posts_;
  bool held_ = false;
  // No value means that posts succeed.
  std::optional<std::string> fail_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// An archived node at version 3: the snapshot is expected to carry such nodes too, with their
// status and version unchanged.
domain::Node storedNode(std::string id, std::string password) {
  domain::Node n;
  n.ID = n.Code = std::move(id);
  n.DisplayName = "Office";
  n.Host = "vpn.example.net";
  n.SSTPPort = 443;
  n.Username = "admin";
  n.Password = std::move(password);
  n.LifecycleStatus = "archived";
  n.SourceOfTruthStatus = "ui_desired_state";
  n.CreatedAt = n.UpdatedAt = testsupport::TestNow();
  n.Version = 3;
  return n;
}

// The creation and update times are left at their zero value. Tests that need the expected text
// read the rule back from the store and encode that.
domain::NATRule storedRule(std::string id, std::int64_t port) {
  domain::NATRule r;
  r.ID = std::move(id);
  r.NodeID = "sstp_b";
  r.Name = "cam";
  r.ExternalIP = "203.0.113.5";
  r.ExternalPort = port;
  r.Protocol = "tcp";
  r.DestinationIP = "10.0.0.9";
  r.DestinationPort = 554;
  r.LifecycleStatus = "archived";
  r.SortOrder = port;
  r.Version = 1;
  return r;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Two nodes (one archived, with a password, and only a service), two rules whose ids sort
  // differently as bytes and as numbers, no access policy.
  void Seed() {
    // The nodes are saved in the order b, a, while the document lists a first, so the order comes
    // from the ids and not from insertion. A failed assertion in here only returns from Seed, not
    // from the calling test.
    ASSERT_TRUE(env_.nodes->Save(ctx_, storedNode("sstp_b", "pa<ss>")));
    ASSERT_TRUE(env_.nodes->Save(ctx_, storedNode("sstp_a", "")));
    domain::NodeService s;
    s.ID = "sstp_b:service";
    s.NodeID = "sstp_b";
    s.SystemdUnitName = "sstpB.service";
    s.Version = 1;
    ASSERT_TRUE(env_.services->Save(ctx_, s));
    ASSERT_TRUE(env_.nat_rules->Save(ctx_, storedRule("nat_2", 80)));
    ASSERT_TRUE(env_.nat_rules->Save(ctx_, storedRule("nat_10", 81)));
  }

  // The fixed test clock makes revision and creation time predictable. The backend may be null,
  // which is one of the ways a publisher is disabled.
  std::shared_ptr<SnapshotPublisher> Publisher(SnapshotSettings settings,
                                               std::shared_ptr<FakeBackend> backend) {
    return std::make_shared<SnapshotPublisher>(std::move(settings), env_.store, std::move(backend),
                                               testsupport::TestClock(), log_.logger);
  }

  testsupport::StoreEnv env_;
  testsupport::LogCapture log_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  base::ContextPtr ctx_ = base::Context::Background();
};

// Uses the synchronous publish, so the post is there as soon as the call returns and no waiting is
// needed.
TEST_F(SnapshotTest, DocumentAndRequestByteForByte) {
  Seed();
  auto p = Publisher({.installation_id = " inst-1 ", .signing_key = "k3y"}, backend_);
  ASSERT_TRUE(p->publish(ctx_, "node.create"));
  const auto posts = backend_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  const SnapshotPublishRequest& req = posts[0];

  using base::json::Encode;
  auto a = env_.nodes->Get(ctx_, "sstp_a");
  auto b = env_.nodes->Get(ctx_, "sstp_b");
  auto s = env_.services->GetByNode(ctx_, "sstp_b");
  auto r2 = env_.nat_rules->Get(ctx_, "nat_2");
  auto r10 = env_.nat_rules->Get(ctx_, "nat_10");
  // Seed saves no access policy, and the document then holds an empty one with version 0 and zero
  // times instead of leaving the key out.
  const std::string empty_policy =
      R"({"id":"","enabled":false,"interface_name":"","access_mode":"","mode":"","scope":"",)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","version":0})";
  const std::string head =
      R"({"installation_id":"inst-1","revision":"snapshot_1718000000123456789",)"
      R"("created_at":"2024-06-10T06:13:20.123456789Z")";
  // A companion that is not stored has no key at all: sstp_a has only its node, sstp_b a node and
  // a service. Ids sort as bytes, so nat_10 comes before nat_2.
  const std::string tail = R"(,"version":"v1","network_access_policy":)" + empty_policy +
                           R"(,"nodes":[{"node":)" + Encode(*a) + R"(},{"node":)" + Encode(*b) +
                           R"(,"service":)" + Encode(*s) + R"(}],"nat_rules":[)" + Encode(*r10) +
                           "," + Encode(*r2) + "]";
  // The hashed document differs from the request in two ways: it has no hash or signature, and it
  // ends with the reason, which the request does not carry. A receiver therefore needs the reason
  // to rebuild the hash, which is why CheckSnapshot is given candidates.
  const std::string document = head + tail + R"(,"meta":{"reason":"node.create"}})";
  EXPECT_EQ(encodeSnapshotDocument(req, "node.create"), document);
  // The encoder writes angle brackets as unicode escapes. The hash depends on these exact bytes,
  // so a reader that re-encodes them plainly would get another value.
  EXPECT_NE(document.find(R"("password":"pa\u003css\u003e")"), std::string::npos);

  // The test's own OpenSSL calls, on the bytes.
  auto check = testsupport::CheckSnapshot(Encode(req), "k3y", {"node.create"});
  EXPECT_TRUE(check.hash_ok);
  EXPECT_TRUE(check.signature_ok);
  EXPECT_EQ(Encode(req), head + R"(,"hash":")" + req.hash + R"(","signature":")" + req.signature +
                             "\"" + tail + "}");
  // A SHA-256 digest is 32 bytes, so its hex form has 64 digits, expected in lower case.
  EXPECT_EQ(req.hash.size(), 64u);
  EXPECT_EQ(req.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SnapshotTest, SettingsAndReasons) {
  struct Case {
    std::string name;
    std::string key;
    std::string reason;
    std::string want_reason;
    std::string check_key;  // the key the backend checks with; empty: no signature expected
  };
  const std::vector<Case> cases = {
      {"no key, no signature", "", "node.update", "node.update", ""},
      {"key of blanks, no signature", "   ", "node.update", "node.update", ""},
      {"key trimmed", "  k3y\t", "nat.create", "nat.create", "k3y"},
      {"reason trimmed", "k", "  node.delete ", "node.delete", "k"},
      {"blank reason", "k", " \t ", "unspecified", "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate backend for each case, so that waiting for exactly one post cannot be satisfied
    // by an earlier case.
    auto backend = std::make_shared<FakeBackend>();
    auto p = Publisher({.installation_id = "inst", .signing_key = c.key}, backend);
    p->PublishAsync(c.reason);
    ASSERT_TRUE(WaitUntil([&] { return backend->Posts().size() == 1; }));
    std::string body = base::json::Encode(backend->Posts()[0]);
    auto check = testsupport::CheckSnapshot(body, c.check_key, testsupport::KnownSnapshotReasons());
    EXPECT_TRUE(check.hash_ok) << body;
    EXPECT_EQ(check.reason, c.want_reason);
    EXPECT_EQ(check.was_signed, !c.check_key.empty());
    EXPECT_EQ(check.signature_ok, !c.check_key.empty());
    // Without a usable key the signature field is absent from the body, not present as an empty
    // string.
    EXPECT_EQ(body.find("\"signature\"") != std::string::npos, !c.check_key.empty());
  }
}

TEST_F(SnapshotTest, NothingHappensWhenDisabled) {
  // Either cause alone disables the publisher: an installation id that is blank after trimming, or
  // no backend. Requests and Stop must then still be harmless calls that return, with nothing
  // posted or logged.
  for (auto& p : {Publisher({.installation_id = "   "}, backend_),
                  Publisher({.installation_id = "inst"}, nullptr)}) {
    EXPECT_FALSE(p->Enabled());
    p->PublishAsync("node.create");
    p->Stop(ctx_);
  }
  EXPECT_TRUE(backend_->Posts().empty());
  EXPECT_EQ(log_.Text(), "");
}

// While one post is held, any number of requests fold into one more post, which reads the
// store when it starts: the newest state is the last one sent.
TEST_F(SnapshotTest, OnePostInFlightAndLaterRequestsFoldIntoOne) {
  auto p = Publisher({.installation_id = "inst"}, backend_);
  backend_->Hold();
  p->PublishAsync("node.create");
  // Waits until the first post is in the backend, so its snapshot was read before any node was
  // saved. That is why it holds 0 nodes and the second one 200.
  ASSERT_TRUE(WaitUntil([&] { return backend_->Posts().size() == 1; }));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(env_.nodes->Save(ctx_, storedNode("sstp_n" + std::to_string(i), "")));
    // The last round has i = 199, which is odd, so node.archive is the newest reason.
    p->PublishAsync(i % 2 == 0 ? "node.update" : "node.archive");
  }
  backend_->Release();
  ASSERT_TRUE(WaitUntil([&] { return backend_->Posts().size() == 2; }));
  // Stopping before the final count lets an unwanted third post come out, so it would be seen.
  p->Stop(ctx_);
  auto posts = backend_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(backend_->MaxInFlight(), 1);
  EXPECT_EQ(posts[0].nodes.size(), 0u);
  EXPECT_EQ(posts[1].nodes.size(), 200u);
  auto check = testsupport::CheckSnapshot(base::json::Encode(posts[1]), "",
                                          testsupport::KnownSnapshotReasons());
  EXPECT_EQ(check.reason, "node.archive");  // the newest request's reason
}

TEST_F(SnapshotTest, AFailedPublicationIsLoggedAtWarnWithoutSecrets) {
  ASSERT_TRUE(env_.nodes->Save(ctx_, storedNode("sstp_a", "node-pass")));
  backend_->FailWith("backend request failed: status=503 code=maintenance message=try later");
  auto p = Publisher({.installation_id = "inst", .signing_key = "sign-key"}, backend_);
  p->PublishAsync("node.update");
  // The worker logs after the post has failed, so seeing the request in the backend would be too
  // early to read the log.
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Text().find("snapshot publish failed") != std::string::npos; }));
  p->Stop(ctx_);
  const std::string log = log_.Text();
  EXPECT_NE(
      log.find(R"(level=WARN msg="snapshot publish failed" reason=node.update )"
               R"(err="backend request failed: status=503 code=maintenance message=try later")"),
      std::string::npos)
      << log;
  // The password, the signing key and a piece of the document stand for what must not reach the
  // log, even when the publication fails.
  for (const char* secret : {"node-pass", "sign-key", "\"nodes\""}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // A backend that quotes a long answer: the log line keeps its start only.
  backend_->FailWith(std::string(4000, 'e'));
  auto q = Publisher({.installation_id = "inst"}, backend_);
  // Called directly, publish hands back the full 4000 characters; the shortening belongs to the
  // log line that the asynchronous path writes.
  ASSERT_TRUE(q->publish(ctx_, "x").error().Text().size() == 4000);
  q->PublishAsync("node.update");
  ASSERT_TRUE(WaitUntil([&] { return log_.Text().find("eee...") != std::string::npos; }));
  // A run of 600 letters would mean that the line kept too much; the dots searched for above mark
  // the cut.
  EXPECT_EQ(log_.Text().find(std::string(600, 'e')), std::string::npos);
}

TEST_F(SnapshotTest, StopLetsPendingWorkFinishUntilItsDeadline) {
  // A generous stop: the held post and the one pending behind it both go out.
  auto p = Publisher({.installation_id = "inst"}, backend_);
  backend_->Hold();
  p->PublishAsync("node.create");
  ASSERT_TRUE(WaitUntil([&] { return backend_->Posts().size() == 1; }));
  p->PublishAsync("node.update");
  // Stop blocks while the post is held, so it needs a thread of its own; on the test's thread,
  // Release would not be reached until the deadline had passed.
  std::thread stopper([&] { p->Stop(base::Context::WithTimeout(ctx_, 20s)); });
  // Gives Stop time to begin waiting before the post is released, so that the pending request is
  // finished during the stop.
  std::this_thread::sleep_for(50ms);
  backend_->Release();
  stopper.join();
  EXPECT_EQ(backend_->Posts().size(), 2u);
  p->PublishAsync("node.delete");  // after the stop: dropped
  EXPECT_EQ(backend_->Posts().size(), 2u);

  // A stop whose deadline passes: the held post is cancelled, what is pending is dropped, and
  // the failure is logged.
  auto backend = std::make_shared<FakeBackend>();
  backend->Hold();
  auto q = Publisher({.installation_id = "inst"}, backend);
  q->PublishAsync("node.create");
  ASSERT_TRUE(WaitUntil([&] { return backend->Posts().size() == 1; }));
  q->PublishAsync("node.update");
  auto started = std::chrono::steady_clock::now();
  q->Stop(base::Context::WithTimeout(ctx_, 100ms));
  // The post is not released here, so only cancellation can end it. The limit is far above the 100
  // ms deadline to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(backend->Posts().size(), 1u);
  // The error is the one that the held post returned from its context, logged under the reason of
  // that post and not of the dropped node.update.
  EXPECT_NE(log_.Text().find(R"(reason=node.create err="context canceled")"), std::string::npos)
      << log_.Text();
}

TEST(SnapshotSigning, HashAndSignatureOfKnownValues) {
  // SHA-256 of "abc" and HMAC-SHA-256 test case 2 of RFC 4231 ("Jefe").
  EXPECT_EQ(snapshotHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The message comes first and the key second. The key has blanks around it here, and the known
  // result for the bare key shows that they are trimmed before signing.
  EXPECT_EQ(signSnapshotHash("what do ya want for nothing?", " Jefe "),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key that is blank after trimming gives an empty signature instead of one made with an empty
  // key.
  EXPECT_EQ(signSnapshotHash("abc", " "), "");
}

}  // namespace
}  // namespace usecase::system
