// vpndeck's guard in front of every route: the API has no login, so it refuses what a web
// page in the operator's browser could send on its own.
// - A state-changing request (any method but GET, HEAD and OPTIONS) whose Origin header is
//   present and is not the request's own origin ("http://" or "https://" followed by its Host)
//   is answered 403 "forbidden": another site's page posting to the API.
// - When vpndeck listens on a loopback address only, a request whose Host is neither a
//   loopback address, "localhost" nor one of `extra_hosts` is answered 403 "forbidden": a page
//   whose name was rebound to 127.0.0.1 reading the answers. An empty or missing Host is refused
//   the same way. An absolute-form target ("GET http://host/path") names the host instead of the
//   Host header, as HTTP has an origin server read it.
// - A request with more than one Origin header is answered 403 "forbidden".
// - When `api_token` is set, every request under "/api/" and to the metrics page "/metrics" must
//   carry "Authorization: Bearer <token>", else it is answered 401 "unauthorized". The token is
//   compared in constant time and never written anywhere.
// Refusals never reach the routes. The guard is quick and never blocks, so a route served
// inline stays inline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace router {

struct GuardOptions {
  bool loopback_only = false;            // the listen address is a loopback one
  std::vector<std::string> extra_hosts;  // host names allowed besides loopback ones, no port
  std::string api_token;                 // empty: the API is open
};

// True when the listen address ("host:port", ":port") names a loopback host.
bool IsLoopbackListenAddress(std::string_view listen_addr);

net::Service Guard(net::Service inner, GuardOptions options);

}  // namespace router
