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
#include "net/router.h"

namespace router {

struct Dependencies;

// The router's steps that the route files share.
struct RouteSteps {
  // The error's answer: a known use-case error as the router's table says, else `code`/`status`.
  std::function<net::Response(const base::Error&, std::string_view code, int status)> mapError;
  // Publishes a snapshot with the reason (in the background).
  std::function<void(const std::string& reason)> publish;
  // 202 with the job id; publishes when `reason` is not empty and wakes the dispatcher.
  std::function<net::Response(const net::Request&, const domain::Job&, const std::string& reason)>
      accepted;
  // 503 "not_available" for a route whose service is not set.
  std::function<net::Response(std::string_view what)> notAvailable;
};

// GET /api/v1/network/interfaces, GET and PUT /api/v1/network/access-policy,
// GET /api/v1/network/access-policy/preview, POST /api/v1/network/access-policy/apply.
void RegisterNetworkRoutes(net::Router& mux, const Dependencies& deps, const RouteSteps& steps);

}  // namespace router
