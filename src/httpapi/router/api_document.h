// The API's own document, GET /api/v1/openapi.json: OpenAPI 3.1 of every route the router
// serves. It is drawn from the served route table itself: the methods and patterns (path
// parameters from the patterns' wildcards), the error rows (each known error's code and status,
// the code of every other error), whether a route asks the agent (503 "agent_busy") and reads a
// body (400 "invalid_request", 413 past the body limit). What the table cannot say, each route's
// summary, query parameters, body and answer, comes from the documentation table (RouteDocs, in
// route_docs.cpp), keyed by method and pattern; the schemas of bodies and answers are those of
// the very field tables that read and write them (base/json_codec.h). A test holds the two
// tables to each other, so a route cannot go undocumented.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "httpapi/router/route_table.h"

namespace router {

// Writes a JSON Schema (base::json::Codec<T>::Schema, or a hand-made one).
using SchemaWriter = void (*)(base::json::Writer&);

struct QueryParameter {
  std::string_view name;
  std::string_view type;  // "string", "integer" or "boolean"
  std::string_view description;
};

struct RouteDoc {
  std::string_view summary;
  std::string_view description;
  std::vector<QueryParameter> query;
  SchemaWriter body = nullptr;    // the JSON body read; null: none
  bool csv_body = false;          // also takes a text/csv body
  int success = 200;              // 202 for a route that queues work
  bool also_200 = false;          // a 202 route that answers 200 when it queued nothing
  SchemaWriter answer = nullptr;  // the schema of the envelope's "data"
  bool bare = false;              // answered as it stands, without the envelope
  std::string_view media_type = "application/json";  // of the answer
  // Error answers the route writes itself, besides those of its error row: "400 invalid_document".
  std::vector<std::string_view> more_errors;
};

// "GET /api/v1/nodes" -> what the table cannot say of that route.
const std::map<std::string, RouteDoc, std::less<>>& RouteDocs();
// The routes served outside the API's route table (api.cpp), documented all the same.
const std::vector<std::pair<std::string, std::string>>& RoutesBesideTheTable();

// The document of `routes` (the metrics page's included), and of the routes beside the table,
// as compact JSON.
std::string OpenAPIDocument(const std::vector<Route>& routes);

// GET /api/v1/openapi.json: the document of `routes` and of itself.
Route DocumentRoute(const std::vector<Route>& routes);

}  // namespace router
