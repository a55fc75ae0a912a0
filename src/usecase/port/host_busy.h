// The errors a host interface returns when it refuses a read at once instead of waiting for a
// host that is busy or stalled: the API answers them 503 "agent_busy" with Retry-After, and a
// read that has a stored side to fall back to shows that side instead.
#pragma once

#include "base/error.h"

namespace usecase::port {

// "agent busy: too many calls waiting for the agent"
extern const base::Error ErrHostBusy;
// "agent unavailable: a call to the agent is late"
extern const base::Error ErrHostLate;

}  // namespace usecase::port
