// The named API tokens, by name. A token's digest is stored, never the token.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/api_token.h"

namespace repository {

class APITokenRepository {
 public:
  virtual ~APITokenRepository() = default;
  // In ascending order of their names.
  virtual base::Result<std::vector<domain::APIToken>> List(const base::ContextPtr& ctx) = 0;
  // ErrNotFound when no token has that name.
  virtual base::Result<domain::APIToken> Get(const base::ContextPtr& ctx,
                                             const std::string& name) = 0;
  // Adds the token or replaces the one of that name.
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::APIToken& token) = 0;
  // Removing a token that is not there succeeds.
  virtual base::Status Delete(const base::ContextPtr& ctx, const std::string& name) = 0;
};

}  // namespace repository
