/*
 * Binds the not-found name to the repository's own error object instead of copying it, and defines
 * the other node errors.
 */
#include "usecase/node/errors.h"

#include "storage/repository/errors.h"

namespace usecase::node {

const base::Error& ErrNodeNotFound = repository::ErrNotFound;
const base::Error ErrAlreadyExists("node already exists");
const base::Error ErrVersionMismatch("node version mismatch");
const base::Error ErrInvalidMode("unsupported delete mode");

}  // namespace usecase::node
