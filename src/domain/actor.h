// Who a change came from, as its audit entry names it: an API token's name ("anonymous" while the
// API is open to every caller), or one of the controller's own writers. The actor travels with
// the context of the work it asked for, so that every audit entry written under that context
// names it without each command passing it along.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace domain {

inline constexpr std::string_view kActorAnonymous = "anonymous";  // the API is open
inline constexpr std::string_view kActorSystem = "system";        // the dispatcher, and the default
inline constexpr std::string_view kActorWatch = "watch";          // the tunnel watch
inline constexpr std::string_view kActorImport = "import";        // the live import

// A child of `ctx` whose work is done for `actor`.
base::ContextPtr WithActor(const base::ContextPtr& ctx, std::string_view actor);
// The actor `ctx` carries, or "system" when none was set on it or its ancestors.
std::string ActorOf(const base::ContextPtr& ctx);

// The context key under which the actor travels (for code that sets several values at once).
inline constexpr std::string_view kActorKey = "actor";

}  // namespace domain
