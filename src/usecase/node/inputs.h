// What the API hands to the node commands: the domain's request and change records
// (node_aggregate.h) under the names the commands use. Create takes plain values (empty means
// "not given" and gets the default); Update takes optional values (absent keeps the stored
// value, present and empty is a value).
#pragma once

#include <cstdint>
#include <string>

#include "domain/node_aggregate.h"

namespace usecase::node {

using CreateRouteInput = domain::NewNodeRoute;
using CreateMonitorInput = domain::NewNodeMonitor;
using CreateInput = domain::NewNode;

using UpdateRouteInput = domain::NodeRouteChanges;
using UpdateMonitorInput = domain::NodeMonitorChanges;
using UpdateInput = domain::NodeChanges;

// Archive and Delete both take it; each accepts only its own mode or the empty text.
struct ArchiveInput {
  std::int64_t Version = 0;
  std::string Mode;
};

}  // namespace usecase::node
