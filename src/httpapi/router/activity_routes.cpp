// What vpndeck did and was asked to do: the job list and the audit log, newest first.
#include "httpapi/router/route_table.h"
#include "usecase/audit/query_service.h"
#include "usecase/job/query_service.h"

namespace router {

std::vector<Route> ActivityRoutes(const Dependencies& d) {
  using enum ErrorKind;
  auto jobs = d.JobQuery;
  auto audit = d.AuditQuery;
  return {
      {"GET", "/api/v1/jobs", {{}, kStorageError},
       [jobs](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto list, jobs->List(r.ctx));
         return Encoded(r, list);
       }},
      {"GET", "/api/v1/audit/logs", {{}, kStorageError},
       [audit](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto list, audit->List(r.ctx));
         return Encoded(r, list);
       }},
  };
}

}  // namespace router
