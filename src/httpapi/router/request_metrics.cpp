#include "httpapi/router/request_metrics.h"

#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "telemetry/registry.h"

namespace router {
namespace {

std::string_view methodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

std::string_view statusClass(int status) {
  static constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  if (status < 100 || status > 599) return "other";
  return kClasses[static_cast<size_t>(status / 100 - 1)];
}

}  // namespace

net::Service Measured(net::Service inner, telemetry::Registry& registry) {
  auto& requests =
      registry.AddCounterFamily("vpndeck_http_requests_total",
                                "Requests answered, by method, route pattern and status class.",
                                {"method", "route", "status"});
  // From the inline answers' microseconds to a slow agent read's seconds.
  auto& seconds = registry.AddHistogramFamily(
      "vpndeck_http_request_duration_seconds",
      "Time from a request's handler starting to its answer, by method and route pattern.",
      {"method", "route"},
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  auto next = std::make_shared<net::Handler>(std::move(inner.handler));
  inner.handler = [next, &requests, &seconds](net::Request& r) -> net::Response {
    const auto started = std::chrono::steady_clock::now();
    net::Response res = (*next)(r);
    const std::string_view method = methodLabel(r.method);
    const std::string_view route = r.route_pattern.empty() ? "unmatched" : r.route_pattern;
    seconds.With({method, route}).ObserveDuration(std::chrono::steady_clock::now() - started);
    requests.With({method, route, statusClass(res.status)}).Inc();
    return res;
  };
  return inner;
}

}  // namespace router
