/*
 * Brings a store file to the current bucket layout: top-level buckets first, then the index
 * buckets inside "idx", and the version stamps last. Running it again creates nothing new and
 * rewrites the same two numbers.
 */
#include "storage/kvstore/migrate.h"

#include <string>

#include "storage/kvstore/layout.h"
#include "storage/kvstore/meta.h"

namespace kvstore {

base::Status migrate(engine::Tx& tx) {
  engine::Bucket* meta = nullptr;
  engine::Bucket* idx = nullptr;
  for (std::string_view name : kTopLevelBuckets) {
    auto bucket = tx.CreateBucketIfNotExists(name);
    if (!bucket) {
      return base::Fail(base::Wrap("create " + std::string(name) + " bucket", bucket.error()));
    }
    // Both pointers are used unchecked below, so kTopLevelBuckets must go on listing "meta" and
    // "idx".
    if (name == kMetaBucket) meta = *bucket;
    if (name == kIndexBucket) idx = *bucket;
  }
  for (std::string_view name : kIndexBuckets) {
    auto bucket = idx->CreateBucketIfNotExists(name);
    if (!bucket) {
      return base::Fail(base::Wrap("create idx/" + std::string(name) + " bucket", bucket.error()));
    }
  }
  RETURN_IF_ERROR(putInt(*meta, kSchemaVersionKey, kSchemaVersion));
  return putInt(*meta, kStorageModelVersionKey, kStorageModelVersion);
}

}  // namespace kvstore
