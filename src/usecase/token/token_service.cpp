#include "usecase/token/token_service.h"

#include <algorithm>

#include "base/strings.h"
#include "domain/actor.h"
#include "domain/job.h"
#include "domain/values.h"
#include "storage/repository/errors.h"

namespace usecase::token {

const base::Error ErrTokenExists("api token already exists");
const base::Error ErrLastAdmin("last admin token");
const base::Error ErrEnvToken("the env token is set by VPNDECK_API_TOKEN");

namespace {

constexpr std::string_view kAuditTokenCreate = "token.create";
constexpr std::string_view kAuditTokenRevoke = "token.revoke";
constexpr std::string_view kObjectAPIToken = "api_token";
constexpr size_t kMaxNameLength = 64;

// Names that mean something else where an audit entry names who acted.
constexpr std::string_view kReservedNames[] = {kEnvTokenName, domain::kActorAnonymous,
                                               domain::kActorSystem, domain::kActorWatch,
                                               domain::kActorImport};

bool nameChar(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

base::Status checkName(std::string_view name) {
  if (name.empty()) return base::Fail("name: required");
  if (name.size() > kMaxNameLength) return base::Fail("name: at most 64 characters");
  for (size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0)) {
      return base::Fail(
          "name: letters, digits, '.', '_' and '-' only, starting with a letter or digit");
    }
  }
  for (std::string_view reserved : kReservedNames) {
    if (base::EqualFoldAscii(name, reserved)) {
      return base::Fail("name: \"" + std::string(reserved) + "\" is reserved");
    }
  }
  return base::Ok();
}

domain::AuditLog auditEntry(std::string_view action, const std::string& name, std::string reason,
                            const base::Time& now) {
  domain::AuditLog entry;
  entry.ID = domain::AuditID(now);
  entry.Action = action;
  entry.ObjectType = kObjectAPIToken;
  entry.ObjectID = name;
  entry.Result = domain::kAuditAccepted;
  entry.CreatedAt = now;
  entry.Reason = std::move(reason);
  return entry;
}

bool inForce(const domain::APIToken& t, const base::Time& now) {
  return !t.ExpiresAt || now < *t.ExpiresAt;
}

}  // namespace

TokenService::TokenService(std::shared_ptr<repository::Store> store,
                           std::shared_ptr<const base::Clock> clock, const std::string& env_token)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      env_digest_(env_token.empty() ? std::nullopt : std::optional(DigestOf(env_token))),
      last_uses_(store_) {}

base::Result<Created> TokenService::Create(const base::ContextPtr& ctx, const CreateInput& in) {
  const std::string name = base::TrimSpaceCopy(in.name);
  RETURN_IF_ERROR(checkName(name));
  const std::optional<Role> role = ParseRole(in.role);
  if (!role) return base::Fail("role: one of viewer, operator, admin");
  const base::Time now = clock_->Now();
  if (in.expires_at && *in.expires_at <= now)
    return base::Fail("expires_at: must be in the future");
  ASSIGN_OR_RETURN(std::string secret, NewSecret());

  Created out;
  out.secret = std::move(secret);
  domain::APIToken& t = out.token;
  t.Name = name;
  t.Role = RoleName(*role);
  t.Digest = DigestHex(DigestOf(out.secret));
  t.CreatedAt = now;
  t.CreatedBy = domain::ActorOf(ctx);
  t.ExpiresAt = in.expires_at;
  t.Version = 1;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(auto stored, tx.APITokens().List(ctx));
    for (const domain::APIToken& other : stored) {
      if (base::EqualFoldAscii(other.Name, name)) return base::Fail(ErrTokenExists);
    }
    // The first token closes the API to everyone without one: it has to be able to make more.
    if (stored.empty() && !env_digest_ && *role != Role::kAdmin) {
      return base::Fail(
          "role: the first token must be an admin token, since once a token is stored every call "
          "needs one and only an admin token manages them");
    }
    RETURN_IF_ERROR(tx.APITokens().Save(ctx, t));
    return tx.AuditLogs().Save(ctx, auditEntry(kAuditTokenCreate, name, "role " + t.Role, now));
  }));
  return out;
}

base::Result<std::vector<domain::APIToken>> TokenService::List(const base::ContextPtr& ctx) const {
  std::vector<domain::APIToken> tokens;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(tokens, tx.APITokens().List(ctx));
    return base::Ok();
  }));
  return tokens;
}

base::Result<domain::APIToken> TokenService::Revoke(const base::ContextPtr& ctx,
                                                    const std::string& name) {
  if (env_digest_ && name == kEnvTokenName) return base::Fail(ErrEnvToken);
  const base::Time now = clock_->Now();
  domain::APIToken revoked;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    auto found = tx.APITokens().Get(ctx, name);
    if (!found) return base::Fail(base::Wrap("api token \"" + name + "\"", found.error()));
    revoked = std::move(*found);
    if (revoked.Role == domain::kRoleAdmin && !env_digest_) {
      ASSIGN_OR_RETURN(auto stored, tx.APITokens().List(ctx));
      const bool another_admin = std::any_of(stored.begin(), stored.end(), [&](const auto& t) {
        return t.Name != name && t.Role == domain::kRoleAdmin && inForce(t, now);
      });
      // Without the last admin token the tokens left could no longer be managed; without any
      // token the API is open again, as it was before the first one.
      if (!another_admin && stored.size() > 1) {
        return base::Fail(base::Wrap(
            "revoke " + name +
                ": the other tokens would be left without an admin; make another admin token "
                "first, or revoke the others",
            ErrLastAdmin));
      }
    }
    RETURN_IF_ERROR(tx.APITokens().Delete(ctx, name));
    return tx.AuditLogs().Save(ctx,
                               auditEntry(kAuditTokenRevoke, name, "role " + revoked.Role, now));
  }));
  return revoked;
}

base::Result<std::shared_ptr<const TokenService::Tokens>> TokenService::current(
    const base::ContextPtr& ctx) {
  std::shared_ptr<const Tokens> out;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    const std::uint64_t version = tx.Version();
    {
      std::lock_guard lock(mu_);
      if (tokens_ && tokens_->store_version == version) {
        out = tokens_;
        return base::Ok();
      }
    }
    ASSIGN_OR_RETURN(auto stored, tx.APITokens().List(ctx));
    auto fresh = std::make_shared<Tokens>();
    fresh->store_version = version;
    for (const domain::APIToken& t : stored) {
      const std::optional<Role> role = ParseRole(t.Role);
      const std::optional<Digest> digest = ParseDigestHex(t.Digest);
      // A record this build cannot read lets nobody in (no token has the zero digest), but it
      // still counts as a stored token: the API stays closed.
      const bool readable = role && digest;
      fresh->known.push_back({t.Name, readable ? *role : Role::kViewer,
                              readable ? *digest : Digest{}, t.ExpiresAt, t.LastUsedAt});
    }
    out = std::move(fresh);
    return base::Ok();
  }));
  std::lock_guard lock(mu_);
  tokens_ = out;
  return out;
}

base::Result<Verdict> TokenService::Authenticate(const base::ContextPtr& ctx,
                                                 const std::optional<std::string>& presented) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Tokens> tokens, current(ctx));
  if (tokens->known.empty() && !env_digest_) {
    return Verdict{Verdict::Kind::kOpen, {std::string(domain::kActorAnonymous), Role::kAdmin}};
  }
  if (!presented || presented->empty()) return Verdict{Verdict::Kind::kMissing, {}};
  const Digest digest = DigestOf(*presented);
  // Every digest is compared, whichever matches, so the time taken tells nothing of which.
  bool env = env_digest_ && SameDigest(digest, *env_digest_);
  const Known* match = nullptr;
  for (const Known& k : tokens->known) {
    if (SameDigest(digest, k.digest)) match = &k;
  }
  if (env) return Verdict{Verdict::Kind::kAccepted, {std::string(kEnvTokenName), Role::kAdmin}};
  if (match == nullptr) return Verdict{Verdict::Kind::kUnknown, {}};
  const base::Time now = clock_->Now();
  if (match->expires_at && now >= *match->expires_at) return Verdict{Verdict::Kind::kExpired, {}};
  last_uses_.Note(match->name, now, match->last_used_at);
  return Verdict{Verdict::Kind::kAccepted, {match->name, match->role}};
}

}  // namespace usecase::token
