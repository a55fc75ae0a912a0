// How many restarts the tunnel watch has queued for each node since this process started, for
// the metrics page. Implemented by usecase/watch. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace usecase::port {

class RestartTally {
 public:
  virtual ~RestartTally() = default;
  // Node id to restarts queued; a node that had none is absent.
  virtual std::map<std::string, std::uint64_t, std::less<>> RestartsQueued() const = 0;
};

}  // namespace usecase::port
