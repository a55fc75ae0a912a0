// vpndeck's guard in front of every route: it refuses what a web page in the operator's browser
// could send on its own, and asks every API caller for a token once tokens are in force.
// - A state-changing request (any method but GET, HEAD and OPTIONS) whose Origin header is
//   present and is not the request's own origin ("http://" or "https://" followed by its Host)
//   is answered 403 "forbidden": another site's page posting to the API.
// - When vpndeck listens on a loopback address only, a request whose Host is neither a
//   loopback address, "localhost" nor one of `extra_hosts` is answered 403 "forbidden": a page
//   whose name was rebound to 127.0.0.1 reading the answers. An empty or missing Host is refused
//   the same way. An absolute-form target ("GET http://host/path") names the host instead of the
//   Host header, as HTTP has an origin server read it.
// - A request with more than one Origin header is answered 403 "forbidden".
// - Every request under "/api/" and to "/metrics" is asked who it comes from (token_service.h):
//   while the API is open it is "anonymous"; otherwise it must carry "Authorization: Bearer
//   <token>" with a token in force, else 401 "unauthorized". The request's context then carries
//   the principal, for the route's role check (route_roles.h) and the audit entries it writes.
// - A client address with `failures.max_failures` tokens refused within a minute (unknown,
//   revoked or expired; a request without a token is no attempt) is answered 429
//   "too_many_requests" on those paths for the hold-off that follows, whatever it sends. The
//   address is the socket's peer; only when the peer is one of `trusted_proxies` is it the
//   client that the proxy names last in X-Forwarded-For. The start of a hold-off is logged with
//   the address.
// - The export (GET /api/v1/system/export), which holds the node passwords and the Wi-Fi
//   passphrase, needs an admin (route_roles.h) that showed a token; while the API is open to
//   every caller it is answered only to a peer on a loopback address without a proxy's
//   forwarding headers (a proxy on this host is such a peer too); else 403 "forbidden".
// Refusals never reach the routes, and no token or digest is written to any answer or log line.
// The guard never blocks (a token check is one read transaction), so a route served inline
// stays inline.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/netaddr.h"
#include "net/http.h"
#include "usecase/token/failure_limiter.h"

namespace usecase::token {
class TokenService;
}

namespace router {

struct GuardOptions {
  bool loopback_only = false;            // the listen address is a loopback one
  std::vector<std::string> extra_hosts;  // host names allowed besides loopback ones, no port
  // Who may call the API; null: every caller is "anonymous" and no token is asked for.
  std::shared_ptr<usecase::token::TokenService> tokens;
  std::vector<base::IPAddr> trusted_proxies;  // whose X-Forwarded-For names the client
  usecase::token::FailureLimiter::Settings failures;
  std::shared_ptr<const base::Logger> logger;  // may be null
};

// True when the listen address ("host:port", ":port") names a loopback host.
bool IsLoopbackListenAddress(std::string_view listen_addr);
// The paths that need a token once tokens are in force.
bool NeedsToken(std::string_view path);
// The address failed attempts are counted against (see above).
std::string ClientAddress(const net::Request& r, const std::vector<base::IPAddr>& trusted_proxies);

net::Service Guard(net::Service inner, GuardOptions options);

}  // namespace router
