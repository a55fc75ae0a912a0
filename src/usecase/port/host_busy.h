// The error a host interface returns when it refuses a read at once because too many calls wait
// for the host already: the API answers it 503, so callers retry instead of piling up.
#pragma once

#include "base/error.h"

namespace usecase::port {

// "agent busy: too many calls waiting for the agent"
extern const base::Error ErrHostBusy;

}  // namespace usecase::port
