#include "httpapi/router/request_guard.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "httpapi/response/response.h"

namespace router {
namespace {

constexpr std::string_view kForbidden = "forbidden";
constexpr std::string_view kUnauthorized = "unauthorized";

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

// The API and the metrics page, which tells as much about the host as the API's reads.
bool needsToken(std::string_view path) { return path.starts_with("/api/") || path == "/metrics"; }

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

bool tokenMatches(std::string_view authorization, const std::string& token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() <= kBearer.size() ||
      !base::EqualFoldAscii(authorization.substr(0, kBearer.size()), kBearer)) {
    return false;
  }
  std::string_view given = base::TrimSpace(authorization.substr(kBearer.size()));
  if (given.size() != token.size()) return false;  // the length is not the secret
  // Every byte is looked at, whatever the first difference, so timing tells nothing.
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

}  // namespace

bool IsLoopbackListenAddress(std::string_view listen_addr) {
  std::string_view host = hostPart(listen_addr);
  return !host.empty() && isLoopbackHost(host);
}

net::Service Guard(net::Service inner, GuardOptions options) {
  auto opts = std::make_shared<const GuardOptions>(std::move(options));
  auto next = std::make_shared<net::Handler>(std::move(inner.handler));
  inner.handler = [opts, next](net::Request& r) -> net::Response {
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
    if (!opts->api_token.empty() && needsToken(r.path) &&
        !tokenMatches(r.headers.Get("Authorization"), opts->api_token)) {
      net::Response res = response::writeError(401, kUnauthorized, "missing or wrong API token");
      res.headers.Set("WWW-Authenticate", "Bearer");
      return res;
    }
    return (*next)(r);
  };
  return inner;
}

}  // namespace router
