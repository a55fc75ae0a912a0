/*
 * Defines the one shared error object that callers match to recognise an absent record.
 */
#include "storage/repository/errors.h"

namespace repository {

const base::Error ErrNotFound("repository: not found");

}  // namespace repository
