/*
 * Collects the database path and two version numbers, both read in a single View so that they come
 * from the same transaction.
 */
#include "storage/kvstore/system_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/meta.h"

namespace kvstore {

base::Result<repository::StorageInfo> SystemRepository::GetInfo(const base::ContextPtr& ctx) {
  repository::StorageInfo info;
  info.Path = db_.Path();
  RETURN_IF_ERROR(db_.View(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * meta, RequireBucket(tx, kMetaBucket, "meta bucket missing"));
    ASSIGN_OR_RETURN(auto schema, meta->Get(kSchemaVersionKey));
    // The schema version is parsed before the model version is fetched, so if both are bad the
    // schema error is the one reported.
    ASSIGN_OR_RETURN(info.SchemaVersion, parseInt(schema));
    ASSIGN_OR_RETURN(auto model, meta->Get(kStorageModelVersionKey));
    ASSIGN_OR_RETURN(info.StorageModelVersion, parseInt(model));
    return base::Ok();
  }));
  return info;
}

}  // namespace kvstore
