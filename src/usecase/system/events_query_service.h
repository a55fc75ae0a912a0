// The system event list for the API: every stored event in key order, exactly as the event
// repository lists them. No operation of vpndeck writes events, so a store that only vpndeck
// wrote gives an empty list.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"
#include "storage/repository/store.h"

namespace usecase::system {

class EventsQueryService {
 public:
  explicit EventsQueryService(std::shared_ptr<repository::Store> store);

  // Store errors pass through unchanged.
  base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx) const;

 private:
  std::shared_ptr<repository::Store> store_;
};

}  // namespace usecase::system
