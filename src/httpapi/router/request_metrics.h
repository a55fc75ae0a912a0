// Counts every answer of the controller by method, route pattern and status class
// ("vpndeck_http_requests_total") and times it by method and route pattern
// ("vpndeck_http_request_duration_seconds"), from the moment its handler starts to its answer.
// The route is the pattern the router matched, never the raw path; a request that reached no
// route (refused by the guard, or answered 301, 404 or 405 by the router) counts as "unmatched".
// Methods other than the usual seven count as "other". Per request: two lookups without lock or
// allocation once a label set has been seen, and three atomic additions.
#pragma once

#include "net/http.h"

namespace telemetry {
class Registry;
}

namespace router {

// `registry` must outlive the service.
net::Service Measured(net::Service inner, telemetry::Registry& registry);

}  // namespace router
