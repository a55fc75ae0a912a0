// Plain HTTP message types shared by the server, the router and the client. They carry no Boost
// types, so code above the HTTP layer (handlers, use cases, tests) compiles without Beast.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace net {

// Header fields in arrival order. Names compare without regard to ASCII letter case; a name may
// appear more than once (Get gives the first value, Values all of them).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or the empty text when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Who is at the other end of a Unix socket, as the kernel recorded it when the peer connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One HTTP request.
//
// On the server: `target` is the request target as sent ("/path?query"), `path` its path part
// still percent-encoded, `query` the text after '?', and `ctx` ends when the client goes away,
// when the handler returns, or when the server is closed. The router fills `path_values` and
// `route_pattern`.
//
// For Client::Do: `target` is an absolute URL ("http://host:port/path?query"); `path`, `query`
// and `path_values` are not used; `ctx` may be left empty (the context passed to Do rules).
struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::string path = "/";
  std::string query;
  Headers headers;
  std::string body;
  base::ContextPtr ctx;
  std::string remote_addr;  // "ip:port" for TCP, the socket path (or empty) for Unix sockets
  std::optional<PeerCredentials> peer;  // set on the server for Unix sockets
  std::map<std::string, std::string, std::less<>> path_values;
  // The pattern of the route that served the request ("/api/v1/nodes/{node_id}"), empty until a
  // route took it; it points into the router, which outlives its requests.
  std::string_view route_pattern;

  // The value of a wildcard of the matched route pattern, percent-decoded; empty when absent.
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, form-decoded; empty when absent.
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// One HTTP response. A body with no "Content-Type" header is sent as plain UTF-8 text.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  static Response Text(int status, std::string body);
  static Response Json(int status, std::string body);
  // "Moved Permanently" or another redirect to `location`.
  static Response Redirect(int status, std::string location);
};

// Serves one request. Handlers block (on the store, on the agent), so the server runs them on a
// worker pool, never on its I/O threads.
using Handler = std::function<Response(Request&)>;

// Where the server runs a request's handler: on its I/O side (a handler that never blocks, so
// it never waits behind busy workers), on its workers, or on the workers kept apart for requests
// that may wait long on a peer (vpndeck's reads of the agent), so that those neither hold up
// nor crowd out the rest.
enum class Lane { kInline, kWorkers, kSlow };

// A handler with the lane of each request. `lane` sees the request before the handler does, on
// an I/O thread; it must be quick. When it is empty, every request goes to the workers.
struct Service {
  Handler handler;
  std::function<Lane(const Request&)> lane;
};

// The standard reason phrase of a status code ("OK", "Not Found"); empty for unknown codes.
std::string_view StatusText(int status);
// The status line text used in messages: "404 Not Found".
std::string StatusLine(int status);

// Decodes %XX escapes; with `plus_as_space` also '+' (form encoding). Bad escapes stay as they are.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);
// Parses "a=1&b=2" into name → values, form-decoded, in order of appearance.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The canonical form of a rooted path: no empty, "." or ".." segments; a trailing slash kept
// (except for "/" itself). "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace net
