// Retention of the two buckets that only ever grow by inserts, jobs and audit entries: each is
// kept at its newest `limit` entries, pruned in the transaction that adds one. Their keys carry
// the creation time in nanoseconds at a fixed width ("job_1718000000123456789"), so the oldest
// entries come first in key order and pruning starts at the front of the bucket.
//
// The cost per insert is bounded: the bucket's entry count is kept in its sequence field (as
// count + 1; 0 means "not counted yet", which an older file holds, and is counted once by a
// walk of its keys), and each insert removes at most kMaxPrunedPerInsert entries after looking
// at no more than kMaxVisitedPerInsert. A bucket above its limit (after the limit was lowered,
// or behind entries that may not go) therefore shrinks over the following inserts rather than in
// one large transaction. Entries that `mayPrune` refuses (pending or running jobs) are skipped
// and stay, however old.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "storage/engine/bucket.h"

namespace kvstore {

inline constexpr std::size_t kDefaultJobRetention = 100000;
inline constexpr std::size_t kDefaultAuditRetention = 100000;
inline constexpr std::size_t kMaxPrunedPerInsert = 64;
inline constexpr std::size_t kMaxVisitedPerInsert = 1024;

// Call after a new key was put into `bucket`, inside the same write transaction: counts it and
// prunes the oldest entries beyond `limit` (at least 1) that `mayPrune` accepts.
base::Status NoteInsertAndPrune(engine::Bucket& bucket, std::size_t limit,
                                const std::function<bool(std::string_view value)>& may_prune);

// The entry count the bucket keeps; counts the entries (and does not store the count) when it
// keeps none yet.
base::Result<std::uint64_t> RetainedCount(engine::Bucket& bucket);

}  // namespace kvstore
