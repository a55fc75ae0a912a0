// The traffic history as the API answers it: one node's slots over a range, and the busiest
// tunnels over a range. Each answer is read in one read transaction. Errors: ErrInvalidRange
// and ErrInvalidLimit for parameters outside their lists (400 "invalid_request"), the store's
// not-found value for a node that is not stored, and the store's own errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/traffic.h"
#include "storage/repository/store.h"

namespace usecase::traffic {

// "range must be one of 1h, 24h, 7d, 90d, 2y"
extern const base::Error ErrInvalidRange;
// "limit must be a whole number from 1 to 100"
extern const base::Error ErrInvalidLimit;

inline constexpr std::string_view kDefaultRange = "24h";
inline constexpr std::int64_t kDefaultTopLimit = 10;
inline constexpr std::int64_t kMaxTopLimit = 100;

class QueryService {
 public:
  QueryService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock);

  // The node's slots over `range` (empty: "24h") at the clock's now.
  base::Result<domain::NodeTraffic> NodeHistory(const base::ContextPtr& ctx,
                                                const std::string& node_id,
                                                std::string_view range) const;

  // The `limit` (empty: 10) nodes that carried the most bytes over `range` (empty: "24h"),
  // received and sent together, most first; ties by node id. Nodes without traffic in the
  // range are not listed.
  base::Result<domain::TrafficTop> Top(const base::ContextPtr& ctx, std::string_view range,
                                       std::string_view limit) const;

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::traffic
