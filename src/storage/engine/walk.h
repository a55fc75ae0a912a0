// Walks every page of a snapshot from the meta's root: for Tx::Check() and for rebuilding the
// free page list of a file that was written without one. Each page may be reached once only,
// which also bounds the walk on damaged files.
#pragma once

#include <vector>

#include "base/result.h"
#include "storage/engine/format.h"

namespace engine {

class Tx;

// The full consistency check behind Tx::Check().
base::Status CheckSnapshot(Tx& tx);
// The pages in [2, pgid) that no tree of the snapshot uses.
base::Result<std::vector<Pgid>> UnusedPages(Tx& tx);

}  // namespace engine
