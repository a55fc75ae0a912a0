#include "storage/kvstore/system_event_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"

namespace kvstore {

base::Result<std::vector<domain::SystemEvent>> SystemEventRepository::List(
    const base::ContextPtr& ctx) {
  std::vector<std::string> raws;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * events,
                     RequireBucket(tx, kSystemEventsBucket, "system_events bucket missing"));
    ASSIGN_OR_RETURN(raws, AllValues(*events));
    return base::Ok();
  }));
  return DecodeAll<domain::SystemEvent>(raws, "decode system event");
}

}  // namespace kvstore
