// The fixed error values of the node use cases. Callers (the API handlers) match them with
// base::Is(), which sees them through any wrapping; their texts are part of the API's answers.
#pragma once

#include "base/error.h"

namespace usecase::node {

// "repository: not found": the node, or the service record an action needs, is not stored.
// It is the store's own not-found value, so a store read that finds nothing reaches the caller
// as this error without being translated.
extern const base::Error& ErrNodeNotFound;
// "node already exists": the derived node id is taken (create, or an update that renames).
extern const base::Error ErrAlreadyExists;
// "node version mismatch": the caller's version is not the stored node's.
extern const base::Error ErrVersionMismatch;
// "unsupported delete mode": archive takes "" or "archive", delete takes "" or "delete".
extern const base::Error ErrInvalidMode;

}  // namespace usecase::node
