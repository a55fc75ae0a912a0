// Router: picks a handler by method and path pattern. Used by both programs' HTTP servers.
//
// Patterns are rooted paths whose segments are literal texts, single-segment wildcards "{name}"
// (one non-empty segment) or, as the last segment only, a rest wildcard "{name...}" that takes
// the remaining path, possibly empty. Wildcard values reach the handler through
// Request::PathValue(name), percent-decoded, and the matched pattern through
// Request::route_pattern.
//
// Matching a request:
//  1. A path that is not in clean form (empty, "." or ".." segments) gets 301 to the cleaned path,
//     query kept.
//  2. Among the routes whose pattern matches the path and whose method is the request's (a GET
//     route also takes HEAD), the most specific pattern wins: compared segment by segment from
//     the left, a literal beats "{name}", which beats "{name...}".
//  3. When no route takes the method but some route matches the path, the answer is 405 with an
//     "Allow" header naming those methods in alphabetical order, joined by ", " (GET brings HEAD),
//     and the plain-text body "Method Not Allowed".
//  4. Otherwise 404 with the plain-text body "Not Found".
//
// A catch-all for every other GET path is the route ("GET", "/{path...}"); since it matches every
// path, other methods on unknown paths then get 405 "Allow: GET, HEAD" rather than 404.
//
// A route registered with HandleInline promises that its handler never blocks, one registered
// with HandleSlow may wait long on a peer; LaneOf tells each request's lane (the router's own
// answers, 301, 404 and 405, are inline), and AsService hands both to the server.
//
// Register every route before serving; Serve is then safe to call from many threads at once.
// Registering an invalid pattern or the same method and pattern shape twice is a programming
// error and aborts.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace net {

class Router {
 public:
  void Handle(std::string method, std::string_view pattern, Handler handler);
  // A route whose handler touches neither the store nor the agent and returns at once.
  void HandleInline(std::string method, std::string_view pattern, Handler handler);
  // A route whose handler may wait long on a peer (the agent).
  void HandleSlow(std::string method, std::string_view pattern, Handler handler);

  Response Serve(Request& req) const;
  Lane LaneOf(const Request& req) const;
  // A handler, or a service, that serves through this router; the router must outlive it.
  Handler AsHandler() const;
  Service AsService() const;

 private:
  enum class SegKind { kLiteral = 2, kWildcard = 1, kRest = 0 };
  struct Segment {
    SegKind kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    Lane lane = Lane::kWorkers;
  };
  // The route that serves the request, or null with `allowed` holding the methods of the routes
  // that match its path. The path must be clean.
  const Route* find(const Request& req, const std::vector<std::string_view>& segs,
                    std::set<std::string>* allowed) const;
  void add(std::string method, std::string_view pattern, Handler handler, Lane lane);

  static bool match(const Route& route, const std::vector<std::string_view>& segs,
                    std::map<std::string, std::string, std::less<>>* values);
  // <0: a less specific than b, 0: same shape, >0: more specific.
  static int compareSpecificity(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace net
