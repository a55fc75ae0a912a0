// Integers kept in the "meta" bucket as decimal text ("1", "4").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "storage/engine/bucket.h"

namespace kvstore {

// Stores `value` as decimal text under `key`, replacing what was there.
base::Status putInt(engine::Bucket& bucket, std::string_view key, std::int64_t value);

// The integer of a stored meta value. No value or an empty one fails with "missing integer
// metadata"; anything but an optionally signed run of decimal digits that fits 64 bits fails
// with "parse integer metadata: <cause>".
base::Result<std::int64_t> parseInt(std::optional<std::string_view> raw);

}  // namespace kvstore
