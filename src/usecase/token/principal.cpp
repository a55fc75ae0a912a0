#include "usecase/token/principal.h"

#include "domain/actor.h"

namespace usecase::token {
namespace {

constexpr std::string_view kRoleKey = "role";

}  // namespace

base::ContextPtr WithPrincipal(const base::ContextPtr& ctx, const Principal& who) {
  return base::Context::WithValues(ctx, {{std::string(domain::kActorKey), who.name},
                                         {std::string(kRoleKey), std::string(RoleName(who.role))}});
}

std::optional<Principal> PrincipalOf(const base::ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  auto role = ctx->Value(kRoleKey);
  auto name = ctx->Value(domain::kActorKey);
  if (!role || !name) return std::nullopt;
  auto parsed = ParseRole(*role);
  if (!parsed) return std::nullopt;
  return Principal{*name, *parsed};
}

}  // namespace usecase::token
