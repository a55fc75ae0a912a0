/*
 * Defines the error that UpdatePolicy returns for a stale version.
 */
#include "usecase/network/errors.h"

namespace usecase::network {

const base::Error ErrVersionMismatch("network access policy version mismatch");

}  // namespace usecase::network
