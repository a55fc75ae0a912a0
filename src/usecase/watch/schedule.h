// When the tunnel watch looks at a node, and whether it looks at all. A healthy node is checked
// every base interval; after a failed check the next ones come at the first, second and then
// (for good) the third back-off step. Every interval is divided by the watch's scale. Pure
// functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/node_aggregate.h"

namespace usecase::watch {

// Why a node is not checked now, or kWatched. The texts are the view's `state` values.
inline constexpr std::string_view kWatched = "watched";
inline constexpr std::string_view kUnwatched = "unwatched";  // every check turned off
inline constexpr std::string_view kOff = "off";              // no policy, or it is disabled
inline constexpr std::string_view kPaused = "paused";        // stopped, archived or not running

// The node's state for the watch, from its stored records alone (a pending job pauses a
// watched node too, but that is the caller's to know).
std::string_view watchState(const domain::NodeAggregate& node);

// `seconds` divided by `scale`, at least one millisecond.
std::chrono::nanoseconds scaled(std::int64_t seconds, double scale);

// The wait before the next check after `failures_in_row` failed checks (0: the node is healthy).
std::chrono::nanoseconds nextCheckDelay(const domain::MonitorPolicy& policy,
                                        std::int64_t failures_in_row, double scale);

}  // namespace usecase::watch
