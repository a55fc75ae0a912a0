// The fixed error values of the network access use cases. Callers (the API handlers) match them
// with base::Is(), which sees them through any wrapping; their texts are part of the API's
// answers.
#pragma once

#include "base/error.h"

namespace usecase::network {

// "network access policy version mismatch": the caller's version is not the stored policy's
// (0 while none is stored).
extern const base::Error ErrVersionMismatch;

}  // namespace usecase::network
