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
#include "httpapi/router/router.h"
#include "net/http.h"
#include "net/router.h"

namespace router {

// What the NAT routes share with the rest of the route table.
struct RouteKit {
  // Answers an error through the router's one table of known errors, else with the fallback.
  std::function<net::Response(const base::Error&, std::string_view code, int status)> mapError;
  // 202 with the job id; publishes a snapshot with `reason` unless it is empty, and wakes the
  // dispatcher.
  std::function<net::Response(const net::Request&, const domain::Job&, const std::string& reason)>
      accepted;
  // 503 "not_available" for a service this build was wired without.
  std::function<net::Response(std::string_view what)> notAvailable;
};

void RegisterNATRoutes(net::Router& mux, const Dependencies& deps, const RouteKit& kit);

}  // namespace router
