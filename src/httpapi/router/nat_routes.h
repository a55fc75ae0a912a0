// The port forward routes under /api/v1/nat/: the forward list and one forward, create, change
// and archive (each answers 202 with a job recorded as already "succeeded" and publishes a
// snapshot), the host's backups, the preview, and the apply and rollback actions (202 with the
// queued job, no snapshot).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/job.h"
#include "httpapi/router/route_steps.h"
#include "httpapi/router/router.h"
#include "net/http.h"
#include "net/router.h"

namespace router {

void RegisterNATRoutes(net::Router& mux, const Dependencies& deps, const RouteSteps& steps);

}  // namespace router
