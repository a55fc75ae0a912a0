// vpndeck's route table: the JSON API under /api/v1/ (route_table.h and the resource
// files), the liveness answer at /healthz and the console page at every other GET path.
#pragma once

#include "httpapi/router/dependencies.h"
#include "net/http.h"

namespace router {

// The HTTP handler holding the route table, with the requests it answers without blocking.
// Every service of `deps` must be set.
net::Service New(Dependencies deps);

}  // namespace router
