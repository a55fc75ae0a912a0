#include "usecase/system/events_query_service.h"

#include <utility>

namespace usecase::system {

EventsQueryService::EventsQueryService(std::shared_ptr<repository::Store> store)
    : store_(std::move(store)) {}

base::Result<std::vector<domain::SystemEvent>> EventsQueryService::List(
    const base::ContextPtr& ctx, std::size_t limit) const {
  std::vector<domain::SystemEvent> events;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(events, tx.SystemEvents().ListNewest(ctx, limit));
    return base::Ok();
  }));
  return events;
}

}  // namespace usecase::system
