// The token service over a real store file: what a creation stores (the digest, never the
// token) and refuses, the verdict on a presented token through a token's life (open, in force,
// expired, revoked), the env token, the last admin token, and the last use written at most
// once a minute and off the caller's path.
#include "usecase/token/token_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "domain/actor.h"
#include "storage/repository/errors.h"
#include "support/store_env.h"

namespace usecase::token {
namespace {

using namespace std::chrono_literals;
using Kind = Verdict::Kind;

class TokenServiceTest : public ::testing::Test {
 protected:
  TokenService& Service(const std::string& env_token = "") {
    if (!service_) service_ = std::make_unique<TokenService>(env_.store, clock_, env_token);
    return *service_;
  }
  // Made by "root-admin", so its audit entry has an actor of its own.
  Created Make(const std::string& name, const std::string& role,
               std::optional<base::Time> expires = std::nullopt) {
    auto made = Service().Create(admin_ctx_, {.name = name, .role = role, .expires_at = expires});
    EXPECT_TRUE(made) << name << ": " << (made ? "" : made.error().Text());
    return made ? *made : Created{};
  }
  Verdict Check(const std::optional<std::string>& presented) {
    auto v = Service().Authenticate(ctx_, presented);
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : Verdict{};
  }
  std::optional<domain::APIToken> Stored(const std::string& name) {
    auto t = env_.store->View(ctx_, [&](repository::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(found_, tx.APITokens().Get(ctx_, name));
      return base::Ok();
    });
    if (!t) return std::nullopt;
    return found_;
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
  base::ContextPtr admin_ctx_ = domain::WithActor(ctx_, "root-admin");
  std::unique_ptr<TokenService> service_;
  domain::APIToken found_;
};

TEST_F(TokenServiceTest, ACreationStoresTheDigestAndShowsTheTokenOnce) {
  Created made = Make("ci-deploy", "admin");
  EXPECT_TRUE(made.secret.starts_with("vpd_")) << made.secret;
  EXPECT_EQ(made.secret.size(), 4u + 43u);
  EXPECT_EQ(made.token.Digest, DigestHex(DigestOf(made.secret)));
  EXPECT_EQ(made.token.CreatedBy, "root-admin");
  EXPECT_EQ(made.token.CreatedAt, testsupport::TestNow());
  EXPECT_EQ(made.token.Version, 1);

  const auto dump = env_.Dump();
  EXPECT_EQ(dump.at("api_tokens/ci-deploy"),
            R"({"name":"ci-deploy","role":"admin","digest":")" + made.token.Digest +
                R"(","created_at":"2024-06-10T06:13:20.123456789Z","created_by":"root-admin",)"
                R"("expires_at":null,"last_used_at":null,"version":1})");
  for (const auto& [key, value] : dump) {
    EXPECT_EQ(value.find(made.secret), std::string::npos) << key;
    EXPECT_EQ(value.find(made.secret.substr(4)), std::string::npos) << key;
  }
  EXPECT_EQ(dump.at("audit_logs/audit_1718000000123456789"),
            R"({"id":"audit_1718000000123456789","action":"token.create",)"
            R"("object_type":"api_token","object_id":"ci-deploy","result_status":"accepted",)"
            R"("created_at":"2024-06-10T06:13:20.123456789Z","reason":"role admin",)"
            R"("actor":"root-admin"})");
  // Two tokens never share a secret.
  EXPECT_NE(Make("second", "viewer").secret, made.secret);
}

TEST_F(TokenServiceTest, RefusedCreationsStoreNothing) {
  const base::Time now = testsupport::TestNow();
  struct Case {
    std::string name, role;
    std::optional<base::Time> expires;
    std::string message;  // its beginning
  } cases[] = {
      {"", "admin", {}, "name: required"},
      {"   ", "admin", {}, "name: required"},
      {std::string(65, 'a'), "admin", {}, "name: at most 64"},
      {".hidden", "admin", {}, "name: letters"},
      {"with space", "admin", {}, "name: letters"},
      {"semi;colon", "admin", {}, "name: letters"},
      {"env", "admin", {}, "name: \"env\" is reserved"},
      {"ENV", "admin", {}, "name: \"env\" is reserved"},
      {"anonymous", "admin", {}, "name: \"anonymous\" is reserved"},
      {"system", "admin", {}, "name: \"system\" is reserved"},
      {"watch", "admin", {}, "name: \"watch\" is reserved"},
      {"import", "admin", {}, "name: \"import\" is reserved"},
      {"ops", "Admin", {}, "role: one of viewer, operator, admin"},
      {"ops", "", {}, "role: one of"},
      {"ops", "admin", now, "expires_at: must be in the future"},
      {"ops", "admin", now.Add(-1s), "expires_at: must be in the future"},
      // The first token closes the API: it must be one that can make the others.
      {"ops", "viewer", {}, "role: the first token must be an admin token"},
      {"ops", "operator", {}, "role: the first token must be an admin token"},
  };
  const auto before = env_.Dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.role);
    auto made = Service().Create(ctx_, {.name = c.name, .role = c.role, .expires_at = c.expires});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Text().starts_with(c.message)) << made.error().Text();
  }
  EXPECT_EQ(env_.Dump(), before);

  Make("ops", "admin");
  const auto one = env_.Dump();
  for (std::string taken : {"ops", "OPS", " ops "}) {
    auto again = Service().Create(ctx_, {.name = taken, .role = "viewer"});
    ASSERT_FALSE(again) << taken;
    EXPECT_TRUE(base::Is(again.error(), ErrTokenExists)) << again.error().Text();
  }
  EXPECT_EQ(env_.Dump(), one);
}

TEST_F(TokenServiceTest, VerdictsThroughATokensLife) {
  const base::Time now = testsupport::TestNow();
  // No token anywhere: open, everyone is anonymous with every right.
  Verdict open = Check(std::nullopt);
  EXPECT_EQ(open.kind, Kind::kOpen);
  EXPECT_EQ(open.principal, (Principal{"anonymous", Role::kAdmin}));
  EXPECT_EQ(Check("anything").kind, Kind::kOpen);

  Created admin = Make("root", "admin");
  Created viewer = Make("eyes", "viewer", now.Add(1h));
  EXPECT_EQ(Check(std::nullopt).kind, Kind::kMissing);
  EXPECT_EQ(Check("").kind, Kind::kMissing);
  EXPECT_EQ(Check("vpd_guess").kind, Kind::kUnknown);
  EXPECT_EQ(Check(admin.secret + "x").kind, Kind::kUnknown);
  Verdict in = Check(admin.secret);
  EXPECT_EQ(in.kind, Kind::kAccepted);
  EXPECT_EQ(in.principal, (Principal{"root", Role::kAdmin}));
  EXPECT_EQ(Check(viewer.secret).principal, (Principal{"eyes", Role::kViewer}));

  clock_->Set(now.Add(1h).Add(-1ns));
  EXPECT_EQ(Check(viewer.secret).kind, Kind::kAccepted);
  clock_->Set(now.Add(1h));
  EXPECT_EQ(Check(viewer.secret).kind, Kind::kExpired);
  EXPECT_EQ(Check(admin.secret).kind, Kind::kAccepted);

  // A revocation counts from the next check on.
  auto revoked = Service().Revoke(admin_ctx_, "eyes");
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ(revoked->Name, "eyes");
  EXPECT_EQ(Check(viewer.secret).kind, Kind::kUnknown);
  auto gone = Service().Revoke(admin_ctx_, "eyes");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), repository::ErrNotFound));
  EXPECT_EQ(gone.error().Text(), "api token \"eyes\": repository: not found");

  // The last token gone, the API is open again.
  ASSERT_TRUE(Service().Revoke(admin_ctx_, "root"));
  EXPECT_EQ(Check(admin.secret).kind, Kind::kOpen);
  auto audit = env_.audits->List(ctx_);
  ASSERT_TRUE(audit);
  ASSERT_FALSE(audit->empty());
  EXPECT_EQ(audit->front().Action, "token.revoke");
  EXPECT_EQ(audit->front().ObjectID, "root");
  EXPECT_EQ(audit->front().Actor, "root-admin");
}

// A token revoked or made by anyone who writes the store counts at once: the verdict follows
// the store, not what this service did.
TEST_F(TokenServiceTest, VerdictsFollowTheStoreWhoeverWritesIt) {
  Created admin = Make("root", "admin");
  Created viewer = Make("eyes", "viewer");
  EXPECT_EQ(Check(viewer.secret).kind, Kind::kAccepted);
  TokenService other(env_.store, clock_, "");
  ASSERT_TRUE(other.Revoke(ctx_, "eyes"));
  EXPECT_EQ(Check(viewer.secret).kind, Kind::kUnknown);
  auto again = other.Create(ctx_, {.name = "eyes", .role = "viewer"});
  ASSERT_TRUE(again);
  EXPECT_EQ(Check(again->secret).principal, (Principal{"eyes", Role::kViewer}));
  EXPECT_EQ(Check(viewer.secret).kind, Kind::kUnknown);
}

TEST_F(TokenServiceTest, TheEnvTokenIsAnAdminNamedEnv) {
  Service("s3cret-from-env");
  EXPECT_EQ(Check(std::nullopt).kind, Kind::kMissing);  // not open, though nothing is stored
  EXPECT_EQ(Check("s3cret-from-env").principal, (Principal{"env", Role::kAdmin}));
  EXPECT_EQ(Check("s3cret-from-env ").kind, Kind::kUnknown);
  // With it, the first stored token may be of any role; it cannot be revoked here.
  Created viewer = Make("eyes", "viewer");
  EXPECT_EQ(Check(viewer.secret).principal, (Principal{"eyes", Role::kViewer}));
  auto revoke = Service().Revoke(ctx_, "env");
  ASSERT_FALSE(revoke);
  EXPECT_TRUE(base::Is(revoke.error(), ErrEnvToken));
  EXPECT_FALSE(Service().Create(ctx_, {.name = "env", .role = "admin"}));
  // The env token stays the admin: the last stored admin token may go.
  Make("root", "admin");
  EXPECT_TRUE(Service().Revoke(ctx_, "root"));
  EXPECT_TRUE(Service().Revoke(ctx_, "eyes"));
  EXPECT_EQ(Check("s3cret-from-env").kind, Kind::kAccepted);
  EXPECT_EQ(Check(std::nullopt).kind, Kind::kMissing);
}

TEST_F(TokenServiceTest, TheLastAdminTokenStaysWhileOthersNeedIt) {
  const base::Time now = testsupport::TestNow();
  Make("root", "admin");
  Make("eyes", "viewer");
  Make("late", "admin", now.Add(1min));
  clock_->Set(now.Add(2min));  // "late" has expired: it manages nothing
  const auto before = env_.Dump();
  auto refused = Service().Revoke(ctx_, "root");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrLastAdmin));
  EXPECT_TRUE(refused.error().Text().starts_with("revoke root: the other tokens would be left"))
      << refused.error().Text();
  EXPECT_EQ(env_.Dump(), before);
  ASSERT_TRUE(Service().Revoke(ctx_, "late"));
  ASSERT_TRUE(Service().Revoke(ctx_, "eyes"));
  EXPECT_TRUE(Service().Revoke(ctx_, "root"));  // the last token of all: the API opens again
  EXPECT_EQ(Check(std::nullopt).kind, Kind::kOpen);
}

TEST_F(TokenServiceTest, TheLastUseIsWrittenAtMostOnceAMinuteAndNotByTheCheck) {
  const base::Time t0 = testsupport::TestNow();
  Created admin = Make("root", "admin");
  const long writes = env_.store->Writes();
  ASSERT_EQ(Check(admin.secret).kind, Kind::kAccepted);
  // Written in the background; a check returns before it.
  ASSERT_TRUE(Service().FlushLastUses(ctx_));
  for (int i = 0; i < 500 && !(Stored("root") && Stored("root")->LastUsedAt); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(Stored("root"));
  EXPECT_EQ(Stored("root")->LastUsedAt, t0);
  EXPECT_EQ(Stored("root")->Version, 2);
  EXPECT_EQ(env_.store->Writes(), writes + 1);

  // Within the minute: no write, however many checks.
  for (auto at : {30s, 59s}) {
    clock_->Set(t0.Add(at));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Check(admin.secret).kind, Kind::kAccepted);
    ASSERT_TRUE(Service().FlushLastUses(ctx_));
  }
  EXPECT_EQ(env_.store->Writes(), writes + 1);
  EXPECT_EQ(Stored("root")->LastUsedAt, t0);

  clock_->Set(t0.Add(61s));
  ASSERT_EQ(Check(admin.secret).kind, Kind::kAccepted);
  Service().Stop();  // writes what is queued
  EXPECT_EQ(Stored("root")->LastUsedAt, t0.Add(61s));
  EXPECT_EQ(env_.store->Writes(), writes + 2);
}

TEST(TokenSecretTest, DigestsReadBackAndCompare) {
  const Digest d = DigestOf("vpd_abc");
  EXPECT_EQ(DigestHex(d), "7701b5eb7e9a80c9cb7cf6e8a2fcac53214abb38a194d90fc1269786c1bcb7d6");
  EXPECT_EQ(ParseDigestHex(DigestHex(d)), d);
  EXPECT_EQ(ParseDigestHex(base::AsciiUpper(DigestHex(d))), d);
  for (std::string bad :
       {std::string(), std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(ParseDigestHex(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(SameDigest(d, DigestOf("vpd_abc")));
  EXPECT_FALSE(SameDigest(d, DigestOf("vpd_abd")));
  Digest last = d;
  last[31] ^= 1;
  EXPECT_FALSE(SameDigest(d, last));
}

}  // namespace
}  // namespace usecase::token
