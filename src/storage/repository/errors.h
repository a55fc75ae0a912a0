// The one fixed error value of the repositories. Callers match it with base::Is(), which sees it
// through any wrapping; every other repository failure is a plain wrapped text.
#pragma once

#include "base/error.h"

namespace repository {

// "repository: not found": Get or GetByNode found no record. Deletes of absent records succeed.
extern const base::Error ErrNotFound;

}  // namespace repository
