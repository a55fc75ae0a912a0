#include "httpui/console.h"

#include <cstddef>
#include <string_view>

namespace httpui {

// Defined in the source generated from web/console.html.
extern const char kConsolePage[];
extern const std::size_t kConsolePageSize;
extern const char kConsolePolicy[];

std::string_view ContentSecurityPolicy() { return kConsolePolicy; }

net::Response Handler(const net::Request&) {
  net::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Content-Security-Policy", kConsolePolicy);
  // For browsers that predate frame-ancestors.
  r.headers.Set("X-Frame-Options", "DENY");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.headers.Set("Referrer-Policy", "no-referrer");
  // The page is small and changes with the program; a stale copy after an upgrade would talk to
  // an API it does not know.
  r.headers.Set("Cache-Control", "no-cache");
  r.body.assign(kConsolePage, kConsolePageSize);
  return r;
}

}  // namespace httpui
