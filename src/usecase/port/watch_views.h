// What the tunnel watch shows of a node in its details: whether it is watched, its next check,
// its failures in a row, the restart attempts of its episode and its last check. Implemented by
// usecase/watch; the node query asks it when it is wired. Safe for concurrent use.
#pragma once

#include "domain/read_models.h"

namespace usecase::port {

class WatchViews {
 public:
  virtual ~WatchViews() = default;
  // The watch's view of the node these details describe (their monitor policy and service say
  // whether it is watched at all).
  virtual domain::NodeWatchView ViewOf(const domain::NodeDetails& details) const = 0;
};

}  // namespace usecase::port
