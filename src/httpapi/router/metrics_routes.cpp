// The metrics page, GET /metrics: always the Prometheus text format 0.0.4, whatever the Accept
// header asks for (a scraper that prefers another format takes this one too). A failed store
// read is 503 "storage_error"; the agent's failures only leave series out (ScrapeService).
#include "httpapi/router/route_table.h"
#include "telemetry/text_format.h"
#include "usecase/metrics/scrape_service.h"

namespace router {

std::vector<Route> MetricsRoutes(const Dependencies& d) {
  using enum ErrorKind;
  return {
      {"GET",
       "/metrics",
       {{}, kStorageUnavailable},
       [metrics = d.Metrics](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(std::string text, metrics->Scrape(r.ctx));
         net::Response res;
         res.headers.Set("Content-Type", std::string(telemetry::kTextContentType));
         res.body = std::move(text);
         return res;
       },
       kAsksAgent},
  };
}

}  // namespace router
