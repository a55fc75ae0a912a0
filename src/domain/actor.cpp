#include "domain/actor.h"

namespace domain {

base::ContextPtr WithActor(const base::ContextPtr& ctx, std::string_view actor) {
  return base::Context::WithValues(ctx, {{std::string(kActorKey), std::string(actor)}});
}

std::string ActorOf(const base::ContextPtr& ctx) {
  if (ctx) {
    if (auto actor = ctx->Value(kActorKey); actor && !actor->empty()) return *actor;
  }
  return std::string(kActorSystem);
}

}  // namespace domain
