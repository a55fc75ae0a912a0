/*
 * Resolves buckets and values for callers that already hold a transaction. An absent bucket
 * becomes an error with the caller's text, while an absent value is an empty optional and no
 * error.
 */
#include "storage/kvstore/bucket_access.h"

#include "storage/kvstore/layout.h"

namespace kvstore {

base::Result<engine::Bucket*> RequireBucket(engine::Tx& tx, std::string_view name,
                                            std::string_view missing) {
  ASSIGN_OR_RETURN(engine::Bucket * bucket, tx.GetBucket(name));
  if (bucket == nullptr) return base::Fail(std::string(missing));
  return bucket;
}

base::Result<engine::Bucket*> RequireIndex(engine::Tx& tx, std::string_view name,
                                           std::string_view missing) {
  // Both levels report the same text, so the error does not tell whether "idx" or the bucket
  // inside it was absent.
  ASSIGN_OR_RETURN(engine::Bucket * idx, RequireBucket(tx, kIndexBucket, missing));
  ASSIGN_OR_RETURN(engine::Bucket * bucket, idx->GetBucket(name));
  if (bucket == nullptr) return base::Fail(std::string(missing));
  return bucket;
}

base::Result<std::optional<std::string>> GetCopy(engine::Bucket& bucket, std::string_view key) {
  if (key.empty()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::optional<std::string_view> value, bucket.Get(key));
  if (!value.has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*value));
}

base::Status DeleteIfNames(engine::Bucket& index, std::string_view key, std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<std::string> current, GetCopy(index, key));
  if (!current.has_value() || *current != id) return base::Ok();
  return index.Delete(key);
}

}  // namespace kvstore
