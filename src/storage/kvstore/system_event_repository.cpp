/*
 * Reads all system events in one pass within the scope's transaction and decodes them into a list.
 */
#include "storage/kvstore/system_event_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"

namespace kvstore {

base::Result<std::vector<domain::SystemEvent>> SystemEventRepository::List(
    const base::ContextPtr& ctx) {
  std::vector<domain::SystemEvent> records;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * events,
                     RequireBucket(tx, kSystemEventsBucket, "system_events bucket missing"));
    // Decoding happens inside the callback, while the bucket is still open; a failure leaves List
    // with that error and no partial list.
    ASSIGN_OR_RETURN(records, DecodeValues<domain::SystemEvent>(*events, "decode system event"));
    return base::Ok();
  }));
  return records;
}

}  // namespace kvstore
