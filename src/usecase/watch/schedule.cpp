#include "usecase/watch/schedule.h"

#include <algorithm>
#include <cmath>

#include "domain/node_status.h"
#include "domain/values.h"

namespace usecase::watch {

std::string_view watchState(const domain::NodeAggregate& node) {
  if (!node.monitor || !node.monitor->Enabled) return kOff;
  const domain::MonitorPolicy& p = *node.monitor;
  if (!p.RouteCheckEnabled && !p.DNSCheckEnabled && !p.TCPCheckEnabled) return kUnwatched;
  if (node.node.LifecycleStatus == domain::kNodeArchived || node.node.DeletedAt) return kPaused;
  // Only a service the operator wants running is the watch's business; a stopped one is theirs.
  if (!node.service || node.service->DesiredState != domain::kDesiredRunning ||
      domain::hasStoppedOverride(*node.service)) {
    return kPaused;
  }
  return kWatched;
}

std::chrono::nanoseconds scaled(std::int64_t seconds, double scale) {
  const double ns =
      static_cast<double>(std::max<std::int64_t>(seconds, 0)) * 1e9 / (scale > 0 ? scale : 1.0);
  return std::max(std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns))),
                  std::chrono::nanoseconds(std::chrono::milliseconds(1)));
}

std::chrono::nanoseconds nextCheckDelay(const domain::MonitorPolicy& policy,
                                        std::int64_t failures_in_row, double scale) {
  std::int64_t seconds = policy.BaseIntervalSec;
  if (failures_in_row == 1) seconds = policy.FailureBackoff1Sec;
  if (failures_in_row == 2) seconds = policy.FailureBackoff2Sec;
  if (failures_in_row >= 3) seconds = policy.FailureBackoff3Sec;
  // A stored policy from before the ranges were checked may hold 0: the base interval then,
  // and never less than the smallest interval the API takes.
  if (seconds <= 0) seconds = policy.BaseIntervalSec;
  return scaled(std::max<std::int64_t>(seconds, 10), scale);
}

}  // namespace usecase::watch
