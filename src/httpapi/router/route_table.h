// How every API route is written: one row per route, with its method and path pattern, the
// row of its error answers, and what it does (read the body or the path, call one use case,
// encode the answer). The resource files (node_routes.cpp, nat_routes.cpp, ...) each give their
// rows; New (router.h) registers them all. Errors map to answers in one table of kinds; a route's
// row says which known errors it tells apart and which kind every other error is. Two rules come
// before any row: a body that cannot be read is 400 "invalid_request" with the reader's message,
// and an agent read refused because the agent is busy or stalled is 503 "agent_busy".
// A route that asks the agent says so (kAsksAgent): the server runs it on workers of its own,
// so that a stalled agent never holds up the routes that need only the store.
// Which token role a route needs is not in its row but in route_roles.cpp, one line per route;
// Register refuses a caller below it with 403 "forbidden" before the route runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "domain/job.h"
#include "httpapi/response/response.h"
#include "httpapi/router/dependencies.h"
#include "net/http.h"
#include "usecase/port/host.h"

namespace net {
class Router;
}

namespace router {

// What an error means to the client, whatever route it arises on.
enum class ErrorKind {
  kInvalidRequest,      // 400 "invalid_request"
  kNodeExists,          // 409 "node_exists"
  kNodeNotFound,        // 404 "node_not_found"
  kNATRuleNotFound,     // 404 "nat_rule_not_found"
  kVersionMismatch,     // 409 "version_mismatch"
  kStorageError,        // 500 "storage_error"
  kStorageUnavailable,  // 503 "storage_error" (the health routes)
  kAgentError,          // 500 "agent_error"
  kAgentBusy,           // 503 "agent_busy"
  kImportFailed,        // 500 "import_failed"
  kConflict,            // 409 "conflict"
  kTokenExists,         // 409 "token_exists"
  kTokenNotFound,       // 404 "token_not_found"
  kLastAdminToken,      // 409 "last_admin_token"
  kHistoryNotFound,     // 404 "history_not_found"
};

struct ErrorAnswer {
  int status;
  std::string_view code;
};
ErrorAnswer AnswerFor(ErrorKind kind);

// A route's error answers: the known errors it tells apart (matched by identity through any
// wrapping, in order) and the kind of every other error.
struct ErrorRow {
  std::vector<std::pair<const base::Error*, ErrorKind>> known;
  ErrorKind otherwise;

  ErrorKind KindOf(const base::Error& err) const;
};

// 400 "invalid_request" with the reader's message: the answer to a body that cannot be read.
net::Response BadBody(const base::Error& err);
// The error envelope for `err` on a route with `row`; the message is the error's full text.
net::Response ErrorResponse(const ErrorRow& row, const base::Error& err);

using Serve = std::function<base::Result<net::Response>(net::Request&)>;

// Where a route runs: with the other routes, or apart because it may wait for the agent.
enum class Asks { kStoreOnly, kAgent };
inline constexpr Asks kAsksAgent = Asks::kAgent;

struct Route {
  std::string method;
  std::string pattern;
  ErrorRow errors;
  Serve serve;
  Asks asks = Asks::kStoreOnly;
};

// A route that reads its body as T (strictly) before anything else.
template <class T>
Serve WithBody(std::function<base::Result<net::Response>(net::Request&, T&)> serve) {
  return [serve = std::move(serve)](net::Request& r) -> base::Result<net::Response> {
    T body{};
    if (auto st = response::decodeJSON(r, body); !st) return BadBody(st.error());
    return serve(r, body);
  };
}

// 200 with the success envelope around `data_json`; 202 with the queued job's id.
inline net::Response Data(const net::Request& r, std::string_view data_json) {
  return response::WriteData(r, data_json);
}
inline net::Response Accepted(const net::Request& r, const domain::Job& job) {
  return response::writeAcceptedJob(r, job.ID);
}
template <class T>
net::Response Encoded(const net::Request& r, const T& value) {
  return response::WriteData(r, base::json::Encode(value));
}

// A read route: 200 with what `query(request)` gives, encoded.
template <class Query>
Serve Reading(Query query) {
  return [query = std::move(query)](net::Request& r) -> base::Result<net::Response> {
    ASSIGN_OR_RETURN(auto value, query(r));
    return Encoded(r, value);
  };
}

// A read route whose answer joins the store with the agent, `query(request, &live)`: as
// Reading, and the envelope's meta says "agent": "unavailable" when the agent's part is missing.
// The tag leaves out the read time stamped on the live records.
template <class Query>
Serve ReadingLive(Query query) {
  return [query = std::move(query)](net::Request& r) -> base::Result<net::Response> {
    usecase::port::LivePart live;
    ASSIGN_OR_RETURN(auto value, query(r, &live));
    return response::WriteData(r, base::json::Encode(value), {.agent_unavailable = live.missing},
                               live.stamped_at);
  };
}

// A route that queues a job: 202 with the id of the job `command(request)` gives.
template <class Command>
Serve Queuing(Command command) {
  return [command = std::move(command)](net::Request& r) -> base::Result<net::Response> {
    ASSIGN_OR_RETURN(domain::Job job, command(r));
    return Accepted(r, job);
  };
}

// The same with the body read as T first: `command(request, body)`.
template <class T, class Command>
Serve QueuingWithBody(Command command) {
  return WithBody<T>([command = std::move(command)](
                         net::Request& r, T& body) -> base::Result<net::Response> {
    ASSIGN_OR_RETURN(domain::Job job, command(r, body));
    return Accepted(r, job);
  });
}

// Each serves its routes and answers their errors by their rows.
void Register(net::Router& mux, std::vector<Route> routes);

// The rows of each resource, in the order of the API's route table.
std::vector<Route> SystemRoutes(const Dependencies& deps);
std::vector<Route> NodeRoutes(const Dependencies& deps);
std::vector<Route> NATRoutes(const Dependencies& deps);
std::vector<Route> NetworkRoutes(const Dependencies& deps);
std::vector<Route> ActivityRoutes(const Dependencies& deps);  // jobs and audit
std::vector<Route> ConfirmRoutes(const Dependencies& deps);   // the change that waits
std::vector<Route> TokenRoutes(const Dependencies& deps);     // named API tokens, who am I
std::vector<Route> TrafficRoutes(const Dependencies& deps);   // the traffic history
// GET /metrics, registered when the metrics page is wired (Dependencies::Metrics).
std::vector<Route> MetricsRoutes(const Dependencies& deps);
std::vector<Route> RecoveryRoutes(const Dependencies& deps);  // export, restore, history
std::vector<Route> ImportRoutes(const Dependencies& deps);    // the nodes' bulk import
// All of them, and last the API's own document of all of them (api_document.h).
std::vector<Route> APIRoutes(const Dependencies& deps);

}  // namespace router
