// The system routes: the health report and its storage part (503 "storage_error" when they
// fail), the event list, the dashboard, and the live import (200 with its counts; any failure
// is 500 "import_failed"; whatever body is sent is not read).
#include "httpapi/router/route_table.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/import_service.h"
#include "usecase/system/query_service.h"

namespace router {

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
       Reading([events = d.SystemEventsQuery](net::Request& r) { return events->List(r.ctx); })},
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
