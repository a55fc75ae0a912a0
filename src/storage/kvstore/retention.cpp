#include "storage/kvstore/retention.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kvstore {

base::Result<std::uint64_t> RetainedCount(engine::Bucket& bucket) {
  if (bucket.Sequence() > 0) return bucket.Sequence() - 1;
  std::uint64_t count = 0;
  engine::Cursor c = bucket.NewCursor();
  for (c.First(); c.Valid(); c.Next()) {
    if (!c.IsBucket()) ++count;
  }
  RETURN_IF_ERROR(c.status());
  return count;
}

base::Status NoteInsertAndPrune(engine::Bucket& bucket, std::size_t limit,
                                const std::function<bool(std::string_view value)>& may_prune) {
  limit = std::max<std::size_t>(limit, 1);
  // A bucket not counted yet is counted with the new entry in it; else the entry adds one.
  const bool counted = bucket.Sequence() > 0;
  ASSIGN_OR_RETURN(std::uint64_t count, RetainedCount(bucket));
  if (counted) ++count;
  if (count > limit) {
    // Keys are collected first: a change of the bucket invalidates the cursor.
    std::vector<std::string> victims;
    std::size_t visited = 0;
    engine::Cursor c = bucket.NewCursor();
    for (c.First(); c.Valid() && count - victims.size() > limit &&
                    victims.size() < kMaxPrunedPerInsert && visited < kMaxVisitedPerInsert;
         c.Next()) {
      ++visited;
      if (c.IsBucket() || !may_prune(c.value())) continue;
      victims.emplace_back(c.key());
    }
    RETURN_IF_ERROR(c.status());
    for (const std::string& key : victims) RETURN_IF_ERROR(bucket.Delete(key));
    count -= victims.size();
  }
  return bucket.SetSequence(count + 1);
}

}  // namespace kvstore
