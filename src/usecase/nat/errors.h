// The fixed error values of the NAT use cases. Callers (the API handlers) match them with
// base::Is(), which sees them through any wrapping; their texts are part of the API's answers.
#pragma once

#include "base/error.h"

namespace usecase::nat {

// "repository: not found": no stored or live port forward has the identifier. It reads like the
// store's own not-found error but has an identity of its own, so that a missing port forward
// is told apart from a missing node (the store's error, which the NAT commands return as it is
// when the node of a new forward is unknown).
extern const base::Error ErrRuleNotFound;
// "nat rule version mismatch": the caller's version is not the rule's.
extern const base::Error ErrVersionMismatch;

}  // namespace usecase::nat
