// Named API tokens: creating one (its token shown once, only its SHA-256 digest stored),
// listing and revoking them, and telling who presents a token.
//
// The token of VPNDECK_API_TOKEN, when set, is an admin token named "env" that is not stored and
// cannot be revoked here. With neither that nor any stored token the API is open: every caller
// is "anonymous" with every right. Once a token is stored, every caller needs one.
//
// Authenticate reads the store's version in one read transaction per call and keeps the tokens
// it decoded for as long as the store has not moved on, so a revocation or a new token counts
// from the next request on, whoever changed the store. Last uses are written in the background
// (last_use_writer.h). Create and Revoke write the token and an audit entry in one transaction.
// Errors callers tell apart: ErrTokenExists, ErrLastAdmin, ErrEnvToken and
// repository::ErrNotFound (no such token); every other failure of Create is the request's.
// Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/api_token.h"
#include "storage/repository/store.h"
#include "usecase/token/last_use_writer.h"
#include "usecase/token/principal.h"
#include "usecase/token/secret.h"

namespace usecase::token {

// "api token already exists": another token has that name.
extern const base::Error ErrTokenExists;
// "last admin token": revoking it would leave the other tokens without anyone to manage them.
extern const base::Error ErrLastAdmin;
// "the env token is set by VPNDECK_API_TOKEN": it is not stored, so it cannot be revoked here.
extern const base::Error ErrEnvToken;

inline constexpr std::string_view kEnvTokenName = "env";

struct CreateInput {
  std::string name;  // trimmed; 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or digit
  std::string role;  // "viewer", "operator" or "admin"
  std::optional<base::Time> expires_at;  // after now; none: never expires
};

struct Created {
  domain::APIToken token;
  std::string secret;  // the token itself; nowhere else after this answer
};

// What a request's token says about it.
struct Verdict {
  enum class Kind {
    kOpen,      // no token is needed: the API is open
    kAccepted,  // a known token, in force
    kMissing,   // a token is needed and none was sent
    kUnknown,   // no token has that digest (never made, or revoked)
    kExpired,   // a known token past its expiry
  };
  Kind kind = Kind::kMissing;
  Principal principal;  // who it is, for kOpen and kAccepted
};

class TokenService {
 public:
  // `env_token` is VPNDECK_API_TOKEN as configured (empty: none).
  TokenService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
               const std::string& env_token);

  base::Result<Created> Create(const base::ContextPtr& ctx, const CreateInput& in);
  // The stored tokens by name.
  base::Result<std::vector<domain::APIToken>> List(const base::ContextPtr& ctx) const;
  // Removes the token at once; it is what was revoked.
  base::Result<domain::APIToken> Revoke(const base::ContextPtr& ctx, const std::string& name);

  // Who sends `presented` (the bearer token, nullopt or empty when none came). Fails only when
  // the store cannot be read.
  base::Result<Verdict> Authenticate(const base::ContextPtr& ctx,
                                     const std::optional<std::string>& presented);

  const std::shared_ptr<const base::Clock>& Clock() const { return clock_; }
  // Writes the last uses noted so far, on the caller's thread.
  base::Status FlushLastUses(const base::ContextPtr& ctx) { return last_uses_.Flush(ctx); }
  // Writes the last uses still queued and stops writing them; call before the store closes.
  void Stop() { last_uses_.Stop(); }

 private:
  struct Known {
    std::string name;
    Role role;
    Digest digest;
    std::optional<base::Time> expires_at;
    std::optional<base::Time> last_used_at;
  };
  // The stored tokens as of one state of the store.
  struct Tokens {
    std::uint64_t store_version = 0;
    std::vector<Known> known;
  };
  base::Result<std::shared_ptr<const Tokens>> current(const base::ContextPtr& ctx);

  const std::shared_ptr<repository::Store> store_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::optional<Digest> env_digest_;
  LastUseWriter last_uses_;
  std::mutex mu_;
  std::shared_ptr<const Tokens> tokens_;  // the last ones read
};

}  // namespace usecase::token
