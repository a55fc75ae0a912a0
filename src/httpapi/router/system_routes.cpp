// The system routes: the health report and its storage part (503 "storage_error" when they
// fail), the event list (newest first, at most "limit" when that is a positive decimal
// integer), the dashboard, and the live import (200 with its counts; any failure
// is 500 "import_failed"; whatever body is sent is not read).
#include <charconv>
#include <cstddef>
#include <string>

#include "httpapi/router/route_table.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/import_service.h"
#include "usecase/system/query_service.h"

namespace router {
namespace {

// "limit" as a positive decimal integer; anything else lists every kept event.
std::size_t eventsLimit(const net::Request& r) {
  std::string v = r.QueryValue("limit");
  std::size_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
  return n;
}

}  // namespace

std::vector<Route> SystemRoutes(const Dependencies& d) {
  using enum ErrorKind;
  auto system = d.SystemQuery;
  return {
      {"GET", "/api/v1/system/health", {{}, kStorageUnavailable},
       Reading([system](net::Request& r) { return system->GetHealth(r.ctx); }), kAsksAgent},
      {"GET", "/api/v1/system/storage", {{}, kStorageUnavailable},
       [system](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto health, system->GetHealth(r.ctx));
         return Encoded(r, health.storage);
       },
       kAsksAgent},
      {"GET", "/api/v1/system/events", {{}, kStorageError},
       Reading([events = d.SystemEventsQuery](net::Request& r) {
         return events->List(r.ctx, eventsLimit(r));
       })},
      {"POST", "/api/v1/system/actions/import-live", {{}, kImportFailed},
       Reading([import = d.SystemImport](net::Request& r) { return import->ImportLive(r.ctx); }),
       kAsksAgent},
      {"GET", "/api/v1/dashboard", {{}, kStorageError},
       ReadingLive([dashboard = d.DashboardQuery](net::Request& r, usecase::port::LivePart* live) {
         return dashboard->Get(r.ctx, live);
       }),
       kAsksAgent},
  };
}

}  // namespace router
