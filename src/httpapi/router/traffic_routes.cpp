// The traffic history routes: one node's history over a range
// (GET /api/v1/nodes/{node_id}/traffic?range=1h|24h|7d|90d|2y, 404 "node_not_found" for a node
// that is not stored) and the busiest tunnels (GET /api/v1/traffic/top?range=…&limit=1…100).
// A range or limit outside its list is 400 "invalid_request"; an absent one takes "24h" and 10.
#include "httpapi/router/route_table.h"
#include "storage/repository/errors.h"
#include "usecase/traffic/query_service.h"

namespace router {

std::vector<Route> TrafficRoutes(const Dependencies& d) {
  using enum ErrorKind;
  using usecase::traffic::ErrInvalidLimit;
  using usecase::traffic::ErrInvalidRange;
  const ErrorRow row{{{&ErrInvalidRange, kInvalidRequest},
                      {&ErrInvalidLimit, kInvalidRequest},
                      {&repository::ErrNotFound, kNodeNotFound}},
                     kStorageError};
  auto traffic = d.TrafficQuery;
  return {
      {"GET", "/api/v1/nodes/{node_id}/traffic", row, Reading([traffic](net::Request& r) {
         return traffic->NodeHistory(r.ctx, r.PathValue("node_id"), r.QueryValue("range"));
       })},
      {"GET", "/api/v1/traffic/top", row, Reading([traffic](net::Request& r) {
         return traffic->Top(r.ctx, r.QueryValue("range"), r.QueryValue("limit"));
       })},
  };
}

}  // namespace router
