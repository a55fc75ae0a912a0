// The network access routes: the host's interfaces, the access policy with its preview, its
// replacement and the operator's apply. Registered by the router, whose shared steps (its one
// error table, the snapshot publish, the accepted-job answer) they use. No answer carries the
// Wi-Fi passphrase.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/job.h"
#include "net/http.h"
#include "httpapi/router/route_steps.h"
#include "net/router.h"

namespace router {

struct Dependencies;

// GET /api/v1/network/interfaces, GET and PUT /api/v1/network/access-policy,
// GET /api/v1/network/access-policy/preview, POST /api/v1/network/access-policy/apply.
void RegisterNetworkRoutes(net::Router& mux, const Dependencies& deps, const RouteSteps& steps);

}  // namespace router
