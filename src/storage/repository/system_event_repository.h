// Host and system events. The tunnel watch adds them; the API lists the newest. The store keeps
// the newest kEventRetention and drops older ones in the transaction that adds a new one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"

namespace repository {

inline constexpr std::size_t kEventRetention = 10000;

class SystemEventRepository {
 public:
  virtual ~SystemEventRepository() = default;
  // In ascending byte order of the event ids.
  virtual base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx) = 0;
  // The newest `limit` events (all when `limit` is 0), newest first: descending id order, which
  // is time order for ids made by domain::EventID.
  virtual base::Result<std::vector<domain::SystemEvent>> ListNewest(const base::ContextPtr& ctx,
                                                                    std::size_t limit) = 0;
  // The events whose ids sort after `after`, oldest first, at most `limit` (0: all): what was
  // added since the event `after` (or since the time an id made by domain::EventID names).
  virtual base::Result<std::vector<domain::SystemEvent>> ListAfter(const base::ContextPtr& ctx,
                                                                   std::string_view after,
                                                                   std::size_t limit) = 0;
  // Stores the event under its id (which must not be empty) and drops the oldest beyond
  // kEventRetention.
  virtual base::Status Add(const base::ContextPtr& ctx, const domain::SystemEvent& event) = 0;
};

}  // namespace repository
