#include "httpapi/router/api.h"

#include <cstdlib>
#include <memory>

#include "httpapi/response/response.h"
#include "httpapi/router/route_table.h"
#include "httpui/console.h"
#include "net/router.h"

namespace router {
namespace {

bool complete(const Dependencies& d) {
  return d.SystemQuery && d.SystemEventsQuery && d.SystemImport && d.DashboardQuery &&
         d.NodeQuery && d.NodeLogsQuery && d.NodeCommand && d.NodeAction && d.NATQuery &&
         d.NATCommand && d.NATAction && d.NetworkQuery && d.NetworkCommand && d.NetworkAction &&
         d.JobQuery && d.AuditQuery && d.Tokens && d.TrafficQuery && d.Export && d.Restore &&
         d.History && d.NodeImport;
}

}  // namespace

std::uint64_t BodyLimitOf(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/v1/system/actions/restore" || path == "/api/v1/nodes/actions/import") {
    return kMaxUploadBodyBytes;
  }
  return kMaxBodyBytes;
}

net::Service New(Dependencies deps) {
  // A missing service is the wiring's mistake, found at start rather than on some request.
  if (!complete(deps)) std::abort();
  auto mux = std::make_shared<net::Router>();
  mux->Handle("GET", "/{path...}", [](net::Request& r) { return httpui::Handler(r); });
  mux->HandleInline("GET", "/healthz", [](net::Request&) {
    return response::WriteJSON(200, R"({"service":"vpndeck","status":"ok"})");
  });
  Register(*mux, APIRoutes(deps));
  if (deps.Metrics) Register(*mux, MetricsRoutes(deps));
  return {[mux](net::Request& r) { return mux->Serve(r); },
          [mux](const net::Request& r) { return mux->LaneOf(r); }};
}

}  // namespace router
