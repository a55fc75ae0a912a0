#include "storage/kvstore/system_event_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/retention.h"

namespace kvstore {
namespace {

constexpr std::string_view kEventsMissing = "system_events bucket missing";
constexpr std::string_view kEventsDecode = "decode system event";

// Up to `limit` events (0: all) from where `start` puts the cursor, moving it with `step`.
template <class Start, class Step>
base::Result<std::vector<domain::SystemEvent>> walk(const TxScope& scope,
                                                    const base::ContextPtr& ctx, std::size_t limit,
                                                    Start start, Step step) {
  std::vector<domain::SystemEvent> records;
  RETURN_IF_ERROR(scope.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * events,
                     RequireBucket(tx, kSystemEventsBucket, kEventsMissing));
    engine::Cursor c = events->NewCursor();
    for (start(c); c.Valid() && (limit == 0 || records.size() < limit); step(c)) {
      if (c.IsBucket()) continue;
      ASSIGN_OR_RETURN(domain::SystemEvent event,
                       DecodeRecord<domain::SystemEvent>(c.value(), kEventsDecode));
      records.push_back(std::move(event));
    }
    return c.status();
  }));
  return records;
}

}  // namespace

base::Result<std::vector<domain::SystemEvent>> SystemEventRepository::List(
    const base::ContextPtr& ctx) {
  std::vector<domain::SystemEvent> records;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * events,
                     RequireBucket(tx, kSystemEventsBucket, kEventsMissing));
    ASSIGN_OR_RETURN(records, DecodeValues<domain::SystemEvent>(*events, kEventsDecode));
    return base::Ok();
  }));
  return records;
}

base::Result<std::vector<domain::SystemEvent>> SystemEventRepository::ListNewest(
    const base::ContextPtr& ctx, std::size_t limit) {
  // From the back of the bucket, so a short page never decodes the whole history.
  return walk(
      scope_, ctx, limit, [](engine::Cursor& c) { c.Last(); }, [](engine::Cursor& c) { c.Prev(); });
}

base::Result<std::vector<domain::SystemEvent>> SystemEventRepository::ListAfter(
    const base::ContextPtr& ctx, std::string_view after, std::size_t limit) {
  auto seek = [after](engine::Cursor& c) {
    c.Seek(after);
    if (c.Valid() && c.key() == after) c.Next();
  };
  return walk(scope_, ctx, limit, seek, [](engine::Cursor& c) { c.Next(); });
}

base::Status SystemEventRepository::Add(const base::ContextPtr& ctx,
                                        const domain::SystemEvent& event) {
  if (event.ID.empty()) return base::Fail("system event id is required");
  const std::string value = base::json::Encode(event);
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * events,
                     RequireBucket(tx, kSystemEventsBucket, kEventsMissing));
    ASSIGN_OR_RETURN(std::optional<std::string_view> existing, events->Get(event.ID));
    RETURN_IF_ERROR(WrapStatus("save system event", events->Put(event.ID, value)));
    if (existing) return base::Ok();
    auto any = [](std::string_view) { return true; };
    return WrapStatus("prune system events", NoteInsertAndPrune(*events, retention_, any));
  });
}

}  // namespace kvstore
