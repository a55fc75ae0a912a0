#include "usecase/system/events_query_service.h"

#include <utility>

namespace usecase::system {

EventsQueryService::EventsQueryService(std::shared_ptr<repository::SystemEventRepository> events)
    : events_(std::move(events)) {}

base::Result<std::vector<domain::SystemEvent>> EventsQueryService::List(
    const base::ContextPtr& ctx) const {
  return events_->List(ctx);
}

}  // namespace usecase::system
