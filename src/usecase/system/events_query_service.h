// The system event list for the API: the newest stored events first (the tunnel watch writes
// them; the store keeps the newest 10,000), at most `limit` of them.
#pragma once

#include <cstddef>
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

  // `limit` 0 means every kept event. Store errors pass through unchanged.
  base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx,
                                                      std::size_t limit = 0) const;

 private:
  std::shared_ptr<repository::Store> store_;
};

}  // namespace usecase::system
