// What vpndeck did and was asked to do: the job list and the audit log, newest first; whole, or a
// page of them by status and type.
#include "domain/values.h"
#include "httpapi/router/activity_page.h"
#include "httpapi/router/route_table.h"
#include "usecase/audit/query_service.h"
#include "usecase/job/query_service.h"

namespace router {
namespace {

// The whole list as before without list parameters, else the page they ask for with its counts.
template <class List, class StatusOf, class TypeOf>
Serve paged(List list, std::vector<std::string> statuses, StatusOf status_of, TypeOf type_of) {
  return [=](net::Request& r) -> base::Result<net::Response> {
    ASSIGN_OR_RETURN(auto query, ParseActivityQuery(net::ParseQuery(r.query), statuses));
    ASSIGN_OR_RETURN(auto rows, list(r));
    if (!query) return Encoded(r, rows);
    response::ListCounts counts;
    auto page = ActivityPageOf(std::move(rows), *query, status_of, type_of, counts);
    return response::WriteData(r, base::json::Encode(page), {.list = std::move(counts)});
  };
}

}  // namespace

std::vector<Route> ActivityRoutes(const Dependencies& d) {
  using enum ErrorKind;
  const ErrorRow row{{{&ErrInvalidActivityParameter, kInvalidRequest}}, kStorageError};
  return {
      {"GET", "/api/v1/jobs", row,
       paged([jobs = d.JobQuery](net::Request& r) { return jobs->List(r.ctx); },
             {std::string(domain::kJobPending), std::string(domain::kJobRunning),
              std::string(domain::kJobSucceeded), std::string(domain::kJobFailed)},
             [](const domain::Job& j) { return j.Status; },
             [](const domain::Job& j) { return j.JobType; })},
      {"GET", "/api/v1/audit/logs", row,
       paged([audit = d.AuditQuery](net::Request& r) { return audit->List(r.ctx); },
             {std::string(domain::kAuditAccepted)},
             [](const domain::AuditLog& a) { return a.Result; },
             [](const domain::AuditLog& a) { return a.Action; })},
  };
}

}  // namespace router
