// The router's steps that the route files (port forwards, network access, system actions)
// share with the routes of the router itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/job.h"
#include "net/http.h"

namespace router {

// The router's steps that the route files share.
struct RouteSteps {
  // The error's answer: a known use-case error as the router's table says, else `code`/`status`.
  std::function<net::Response(const base::Error&, std::string_view code, int status)> map_error;
  // Publishes a snapshot with the reason (in the background).
  std::function<void(const std::string& reason)> publish;
  // 202 with the job id; publishes when `reason` is not empty and wakes the dispatcher.
  std::function<net::Response(const net::Request&, const domain::Job&, const std::string& reason)>
      accepted;
  // 503 "not_available" for a route whose service is not set.
  std::function<net::Response(std::string_view what)> not_available;
};

}  // namespace router
