// What vpndeck did and was asked to do: the job list and the audit log, newest first.
#include "httpapi/router/route_table.h"
#include "usecase/audit/query_service.h"
#include "usecase/job/query_service.h"

namespace router {

std::vector<Route> ActivityRoutes(const Dependencies& d) {
  using enum ErrorKind;
  return {
      {"GET", "/api/v1/jobs", {{}, kStorageError},
       Reading([jobs = d.JobQuery](net::Request& r) { return jobs->List(r.ctx); })},
      {"GET", "/api/v1/audit/logs", {{}, kStorageError},
       Reading([audit = d.AuditQuery](net::Request& r) { return audit->List(r.ctx); })},
  };
}

}  // namespace router
