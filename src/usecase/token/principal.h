// Who an API request comes from, as the request guard found it: the token's name and role, or
// "anonymous" with every right while the API is open. It travels with the request's context, so
// the routes check the role against their own and every audit entry written for the request
// names the token (domain/actor.h).
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "usecase/token/role.h"

namespace usecase::token {

struct Principal {
  std::string name;
  Role role = Role::kViewer;
  bool operator==(const Principal&) const = default;
};

// A child of `ctx` that works for `who`: its actor is the principal's name.
base::ContextPtr WithPrincipal(const base::ContextPtr& ctx, const Principal& who);
// The principal `ctx` was given, if any.
std::optional<Principal> PrincipalOf(const base::ContextPtr& ctx);

}  // namespace usecase::token
