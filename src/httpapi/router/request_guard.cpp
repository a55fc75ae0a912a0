#include "httpapi/router/request_guard.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/actor.h"
#include "httpapi/response/response.h"
#include "usecase/token/principal.h"
#include "usecase/token/token_service.h"

namespace router {
namespace {

using response::kForbidden;
using usecase::token::Verdict;

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view hostPart(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    return close == std::string_view::npos ? host_port : host_port.substr(1, close - 1);
  }
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && host_port.find(':') == colon) {
    return host_port.substr(0, colon);
  }
  return host_port;  // no port, or a bare IPv6 address
}

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  auto addr = base::IPAddr::Parse(host);
  if (!addr) return false;
  if (addr->Is4()) return addr->Bytes()[0] == 127;
  return *addr == *base::IPAddr::Parse("::1");
}

// The authority of an absolute-form request target ("http://host:port/path"), which stands in
// for the Host header (an origin server ignores Host then); nullopt for the usual origin form.
std::optional<std::string_view> targetAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        base::EqualFoldAscii(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

// The host the request is addressed to: the absolute target's authority, else the Host header;
// nullopt when neither is there (HTTP/1.0 without Host).
std::optional<std::string> requestHost(const net::Request& r) {
  if (auto authority = targetAuthority(r.target)) return std::string(*authority);
  return r.headers.Find("Host");
}

bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() &&
        base::EqualFoldAscii(origin.substr(0, scheme.size()), scheme) &&
        base::EqualFoldAscii(origin.substr(scheme.size()), host)) {
      return true;
    }
  }
  return false;
}

// The token of "Authorization: Bearer <token>"; nullopt without one.
std::optional<std::string> bearerToken(const net::Request& r) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = r.headers.Get("Authorization");
  if (authorization.size() <= kBearer.size() ||
      !base::EqualFoldAscii(std::string_view(authorization).substr(0, kBearer.size()), kBearer)) {
    return std::nullopt;
  }
  return base::TrimSpaceCopy(std::string_view(authorization).substr(kBearer.size()));
}

// The address that "ip", "ip:port" or "[ip]:port" names. An IPv4 address mapped into IPv6
// ("::ffff:192.0.2.1", as a listener on every address sees IPv4 peers) reads as IPv4, so that
// it compares equal to the trusted proxies' IPv4 addresses.
std::optional<base::IPAddr> addressOf(std::string_view text) {
  auto addr = base::IPAddr::Parse(base::TrimSpace(hostPart(base::TrimSpace(text))));
  if (!addr) return std::nullopt;
  const auto& b = addr->Bytes();
  const bool mapped = addr->Is6() &&
                      std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return base::IPAddr::V4(b[12], b[13], b[14], b[15]);
  return *addr;
}

net::Response unauthorized(std::string_view message) {
  net::Response res = response::writeError(401, response::kUnauthorized, message);
  res.headers.Set("WWW-Authenticate", "Bearer");
  return res;
}

struct GuardState {
  explicit GuardState(GuardOptions options) : opts(std::move(options)), failures(opts.failures) {}
  const GuardOptions opts;
  usecase::token::FailureLimiter failures;
};

// Who the API request comes from, set on its context; or the answer that refuses it.
std::optional<net::Response> admit(GuardState& g, net::Request& r) {
  using usecase::token::Principal;
  if (!g.opts.tokens) {
    r.ctx = usecase::token::WithPrincipal(
        r.ctx, Principal{std::string(domain::kActorAnonymous), usecase::token::Role::kAdmin});
    return std::nullopt;
  }
  const base::Time now = g.opts.tokens->Clock()->Now();
  const std::string client = ClientAddress(r, g.opts.trusted_proxies);
  if (auto left = g.failures.HeldOff(client, now)) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    net::Response res =
        response::writeError(429, response::kTooManyRequests,
                             "too many refused API tokens from this address: try again in " +
                                 std::to_string(seconds) + " s");
    res.headers.Set("Retry-After", std::to_string(seconds));
    return res;
  }
  auto verdict = g.opts.tokens->Authenticate(r.ctx, bearerToken(r));
  if (!verdict) {
    return response::writeError(503, response::kStorageError,
                                base::Wrap("read api tokens", verdict.error()).Text());
  }
  switch (verdict->kind) {
    case Verdict::Kind::kOpen:
    case Verdict::Kind::kAccepted:
      r.ctx = usecase::token::WithPrincipal(r.ctx, verdict->principal);
      return std::nullopt;
    case Verdict::Kind::kMissing:
      return unauthorized("missing API token: send Authorization: Bearer <token>");
    case Verdict::Kind::kUnknown:
    case Verdict::Kind::kExpired:
      break;
  }
  if (g.failures.Fail(client, now) && g.opts.logger) {
    g.opts.logger->Warn("api token refusals: address held off",
                        {{"addr", client},
                         {"failures", static_cast<std::int64_t>(g.opts.failures.max_failures)},
                         {"for", g.opts.failures.hold_off}});
  }
  return unauthorized(verdict->kind == Verdict::Kind::kExpired ? "API token expired"
                                                               : "unknown or revoked API token");
}

// The answers that carry the node passwords and the Wi-Fi passphrase.
bool carriesSecrets(const net::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") && r.path == "/api/v1/system/export";
}

// A peer on this host: a loopback address, and no sign of a proxy that passes on the requests
// of others (a proxy on this host is a loopback peer too).
bool localPeer(const net::Request& r) {
  for (std::string_view proxied : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
    if (r.headers.Has(proxied)) return false;
  }
  std::string_view host = hostPart(r.remote_addr);
  if (host.starts_with("::ffff:")) host.remove_prefix(7);  // an IPv4 peer on an IPv6 socket
  auto addr = base::IPAddr::Parse(host);
  return addr && isLoopbackHost(host);
}

// Who may have the secrets, besides the admin role that their route asks for (route_roles.h):
// a caller that showed a token in force, or, while the API is open to every caller, one on this
// host.
bool maySeeSecrets(const net::Request& r) {
  const auto who = usecase::token::PrincipalOf(r.ctx);
  if (who && who->name != domain::kActorAnonymous) return true;
  return localPeer(r);
}

}  // namespace

bool IsLoopbackListenAddress(std::string_view listen_addr) {
  std::string_view host = hostPart(listen_addr);
  return !host.empty() && isLoopbackHost(host);
}

bool NeedsToken(std::string_view path) { return path.starts_with("/api/") || path == "/metrics"; }

std::string ClientAddress(const net::Request& r, const std::vector<base::IPAddr>& trusted_proxies) {
  const std::optional<base::IPAddr> peer = addressOf(r.remote_addr);
  if (!peer) return r.remote_addr;
  auto trusted = [&](const base::IPAddr& a) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), a) != trusted_proxies.end();
  };
  if (!trusted(*peer)) return peer->ToString();
  // Each proxy appends the address it was reached from: read from the right, past the trusted
  // proxies, to the first address that none of them is. What lies further left the client sent.
  std::vector<std::string> hops;
  for (const std::string& value : r.headers.Values("X-Forwarded-For")) {
    for (std::string& hop : base::Split(value, ",")) hops.push_back(std::move(hop));
  }
  base::IPAddr client = *peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = addressOf(*it);
    if (!hop) break;  // not an address a proxy wrote: keep the last one that was
    client = *hop;
    if (!trusted(*hop)) break;
  }
  return client.ToString();
}

net::Service Guard(net::Service inner, GuardOptions options) {
  auto state = std::make_shared<GuardState>(std::move(options));
  auto next = std::make_shared<net::Handler>(std::move(inner.handler));
  inner.handler = [state, next](net::Request& r) -> net::Response {
    const GuardOptions* opts = &state->opts;
    const std::string host = requestHost(r).value_or("");
    if (opts->loopback_only) {
      // A request that names no host (an empty or missing Host) cannot show that it was meant
      // for this controller, so it is refused like a foreign name; user info in an absolute
      // target ("http://127.0.0.1@evil.example/") is no host name either.
      std::string_view name = hostPart(host);
      bool known = isLoopbackHost(name);
      for (const std::string& extra : opts->extra_hosts) {
        known = known || base::EqualFoldAscii(name, extra);
      }
      if (name.empty() || host.find('@') != std::string::npos || !known) {
        return response::writeError(403, kForbidden,
                                    "host not allowed: the controller answers its loopback names "
                                    "and VPNDECK_ALLOWED_HOSTS only");
      }
    }
    // Two Origin headers could be read as either one: a check of the first and a browser's
    // idea of the second need not agree.
    std::vector<std::string> origins = r.headers.Values("Origin");
    if (origins.size() > 1) {
      return response::writeError(403, kForbidden, "more than one Origin header");
    }
    if (changesState(r.method) && !origins.empty() && !sameOrigin(origins.front(), host)) {
      return response::writeError(403, kForbidden, "cross-origin request refused");
    }
    if (NeedsToken(r.path)) {
      if (auto refused = admit(*state, r)) return std::move(*refused);
    }
    if (carriesSecrets(r) && !maySeeSecrets(r)) {
      return response::writeError(403, kForbidden,
                                  "the export holds the node passwords and the Wi-Fi passphrase: "
                                  "ask from the controller's own host, or with an admin token");
    }
    return (*next)(r);
  };
  return inner;
}

}  // namespace router
