#include "httpapi/router/api_document.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "httpapi/response/response.h"
#include "httpapi/router/request_guard.h"
#include "version/version.h"

namespace router {
namespace {

using base::json::Writer;

constexpr std::string_view kDocumentPath = "/api/v1/openapi.json";

// The path parameters of a pattern: its "{name}" segments.
std::vector<std::string> pathParameters(std::string_view pattern) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = pattern.find('{', pos)) != std::string_view::npos) {
    size_t end = pattern.find('}', pos);
    if (end == std::string_view::npos) break;
    out.emplace_back(pattern.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

// "get_api_v1_nodes_node_id": a name for the operation that is unique and stable.
std::string operationID(std::string_view method, std::string_view pattern) {
  std::string id;
  for (char c : method) id += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (char c : pattern) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word) {
      id += c;
    } else if (!id.empty() && id.back() != '_') {
      id += '_';
    }
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

void typeSchema(Writer& w, std::string_view type) { base::json::WriteTypeSchema(w, type); }

// A schema without its "required" lists: a body may leave any key out (it then reads as empty).
base::json::Value optionalKeys(base::json::Value v) {
  auto& members = v.Members();
  std::erase_if(members, [](const auto& m) { return m.first == "required"; });
  for (auto& [key, member] : members) member = optionalKeys(std::move(member));
  for (auto& item : v.Items()) item = optionalKeys(std::move(item));
  return v;
}

void bodySchema(Writer& w, SchemaWriter body) {
  Writer schema;
  body(schema);
  auto v = base::json::Parse(schema.str());
  if (v) w.Value(optionalKeys(std::move(*v)));
}

// {"data": <answer>, "meta": {"request_id": …}}.
void envelopeSchema(Writer& w, SchemaWriter answer) {
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  w.Key("data");
  if (answer != nullptr) {
    answer(w);
  } else {
    w.BeginObject();
    w.EndObject();
  }
  w.Key("meta");
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  w.Key("request_id");
  typeSchema(w, "string");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("required");
  w.BeginArray();
  w.String("data");
  w.String("meta");
  w.EndArray();
  w.EndObject();
}

void jsonContent(Writer& w, const std::function<void(Writer&)>& schema,
                 std::string_view media_type = "application/json") {
  w.Key("content");
  w.BeginObject();
  w.Key(media_type);
  w.BeginObject();
  w.Key("schema");
  schema(w);
  w.EndObject();
  w.EndObject();
}

void errorRef(Writer& w) {
  w.BeginObject();
  w.Key("$ref");
  w.String("#/components/schemas/Error");
  w.EndObject();
}

// Status -> the error codes a route may answer with it.
using ErrorAnswers = std::map<int, std::set<std::string>>;

ErrorAnswers errorsOf(const std::string& pattern, const Route* route, const RouteDoc& doc) {
  ErrorAnswers out;
  auto add = [&](ErrorKind kind) {
    const ErrorAnswer a = AnswerFor(kind);
    out[a.status].insert(std::string(a.code));
  };
  if (route != nullptr) {
    for (const auto& [sentinel, kind] : route->errors.known) add(kind);
    add(route->errors.otherwise);
    if (route->asks == Asks::kAgent) add(ErrorKind::kAgentBusy);
  }
  if (doc.body != nullptr) add(ErrorKind::kInvalidRequest);
  for (std::string_view more : doc.more_errors) {
    const size_t blank = more.find(' ');
    out[std::stoi(std::string(more.substr(0, blank)))].insert(std::string(more.substr(blank + 1)));
  }
  if (NeedsToken(pattern)) {
    out[401].insert("unauthorized");
    out[403].insert("forbidden");
    out[503].insert(std::string(response::kServerBusy));
  }
  return out;
}

void writeOperation(Writer& w, const std::string& method, const std::string& pattern,
                    const Route* route, const RouteDoc& doc) {
  w.BeginObject();
  w.Key("operationId");
  w.String(operationID(method, pattern));
  w.Key("summary");
  w.String(doc.summary);
  if (!doc.description.empty()) {
    w.Key("description");
    w.String(doc.description);
  }
  const std::vector<std::string> path_params = pathParameters(pattern);
  if (!path_params.empty() || !doc.query.empty()) {
    w.Key("parameters");
    w.BeginArray();
    for (const std::string& name : path_params) {
      w.BeginObject();
      w.Key("name");
      w.String(name);
      w.Key("in");
      w.String("path");
      w.Key("required");
      w.Bool(true);
      w.Key("schema");
      typeSchema(w, "string");
      w.EndObject();
    }
    for (const QueryParameter& q : doc.query) {
      w.BeginObject();
      w.Key("name");
      w.String(q.name);
      w.Key("in");
      w.String("query");
      w.Key("description");
      w.String(q.description);
      w.Key("schema");
      typeSchema(w, q.type);
      w.EndObject();
    }
    w.EndArray();
  }
  if (doc.body != nullptr) {
    w.Key("requestBody");
    w.BeginObject();
    w.Key("required");
    w.Bool(true);
    w.Key("content");
    w.BeginObject();
    w.Key("application/json");
    w.BeginObject();
    w.Key("schema");
    bodySchema(w, doc.body);
    w.EndObject();
    if (doc.csv_body) {
      w.Key("text/csv");
      w.BeginObject();
      w.Key("schema");
      typeSchema(w, "string");
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  w.Key("responses");
  w.BeginObject();
  auto success = [&](int status) {
    w.Key(std::to_string(status));
    w.BeginObject();
    w.Key("description");
    w.String(net::StatusText(status));
    jsonContent(
        w,
        [&](Writer& out) {
          if (doc.bare) {
            doc.answer(out);
          } else {
            envelopeSchema(out, doc.answer);
          }
        },
        doc.media_type);
    w.EndObject();
  };
  if (doc.also_200) success(200);
  success(doc.success);
  if (method == "GET" && pattern.starts_with("/api/")) {
    w.Key("304");
    w.BeginObject();
    w.Key("description");
    w.String("Not Modified: If-None-Match names the answer's ETag");
    w.EndObject();
  }
  if (doc.body != nullptr) {
    w.Key("413");
    w.BeginObject();
    w.Key("description");
    w.String("Payload Too Large: the body is over the route's limit");
    w.EndObject();
  }
  for (const auto& [status, codes] : errorsOf(pattern, route, doc)) {
    w.Key(std::to_string(status));
    w.BeginObject();
    std::string codes_text;
    for (const std::string& c : codes) codes_text += (codes_text.empty() ? "" : ", ") + c;
    w.Key("description");
    w.String(std::string(net::StatusText(status)) + ": " + codes_text);
    jsonContent(w, errorRef);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

void errorSchema(Writer& w) {
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  w.Key("code");
  typeSchema(w, "string");
  w.Key("message");
  typeSchema(w, "string");
  w.Key("problems");
  w.BeginObject();
  w.Key("type");
  w.String("array");
  w.Key("items");
  typeSchema(w, "string");
  w.EndObject();
  w.EndObject();
  w.Key("required");
  w.BeginArray();
  w.String("code");
  w.String("message");
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.Key("required");
  w.BeginArray();
  w.String("error");
  w.EndArray();
  w.EndObject();
}

const RouteDoc& docOf(const std::string& method, const std::string& pattern) {
  static const RouteDoc kUndocumented{.summary = "(not documented)"};
  auto it = RouteDocs().find(method + " " + pattern);
  return it == RouteDocs().end() ? kUndocumented : it->second;
}

}  // namespace

std::string OpenAPIDocument(const std::vector<Route>& routes) {
  // Patterns in the order first served; each with its operations.
  std::vector<std::string> patterns;
  std::map<std::string, std::vector<std::pair<std::string, const Route*>>> ops;
  auto note = [&](const std::string& method, const std::string& pattern, const Route* route) {
    if (!ops.contains(pattern)) patterns.push_back(pattern);
    ops[pattern].emplace_back(method, route);
  };
  for (const auto& [method, pattern] : RoutesBesideTheTable()) note(method, pattern, nullptr);
  for (const Route& r : routes) note(r.method, r.pattern, &r);

  Writer w;
  w.BeginObject();
  w.Key("openapi");
  w.String("3.1.0");
  w.Key("info");
  w.BeginObject();
  w.Key("title");
  w.String("vpndeck API");
  w.Key("version");
  w.String(version::Version);
  w.Key("description");
  w.String(
      "The controller's JSON API. Answers are {\"data\": …, \"meta\": {\"request_id\": …}}, "
      "errors {\"error\": {\"code\": …, \"message\": …}}. With VPNDECK_API_TOKEN set, every "
      "/api/ request needs \"Authorization: Bearer <token>\".");
  w.EndObject();
  w.Key("paths");
  w.BeginObject();
  for (const std::string& pattern : patterns) {
    w.Key(pattern);
    w.BeginObject();
    for (const auto& [method, route] : ops[pattern]) {
      std::string lower;
      for (char c : method) lower += static_cast<char>(c - 'A' + 'a');
      w.Key(lower);
      writeOperation(w, method, pattern, route, docOf(method, pattern));
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("components");
  w.BeginObject();
  w.Key("schemas");
  w.BeginObject();
  w.Key("Error");
  errorSchema(w);
  w.EndObject();
  w.Key("securitySchemes");
  w.BeginObject();
  w.Key("bearer");
  w.BeginObject();
  w.Key("type");
  w.String("http");
  w.Key("scheme");
  w.String("bearer");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  // The token is asked for only when the controller has one: either way is allowed.
  w.Key("security");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginObject();
  w.Key("bearer");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Route DocumentRoute(const std::vector<Route>& routes) {
  Route self{"GET", std::string(kDocumentPath), {{}, ErrorKind::kStorageError}, nullptr};
  // What the document is drawn from: the routes' shapes, their handlers let go. The text is
  // built on the first request for it, so a controller that is never asked keeps no copy.
  auto described = std::make_shared<std::vector<Route>>(routes);
  described->push_back(self);
  for (Route& r : *described) r.serve = nullptr;
  struct Lazy {
    std::once_flag once;
    std::string text;
  };
  auto lazy = std::make_shared<Lazy>();
  self.serve = [described, lazy](net::Request&) -> base::Result<net::Response> {
    std::call_once(lazy->once, [&] { lazy->text = OpenAPIDocument(*described); });
    return response::WriteJSON(200, lazy->text);
  };
  return self;
}

}  // namespace router
