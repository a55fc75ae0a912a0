// The migration that every open runs: creates the buckets that are missing and stamps the
// versions this build writes. Records and index entries already in the file stay untouched
// (no index is rebuilt), whatever versions the file carried before.
#pragma once

#include "base/result.h"
#include "storage/engine/tx.h"

namespace kvstore {

// Runs inside one write transaction. Failures: "create <name> bucket: <cause>",
// "create idx/<name> bucket: <cause>", or a meta write's error unchanged.
base::Status migrate(engine::Tx& tx);

}  // namespace kvstore
