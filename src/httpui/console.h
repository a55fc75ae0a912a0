// The web console page: one fixed HTML document (web/console.html, embedded at build time) served
// at every GET path that no API route takes. Stateless; safe to call from any thread.
#pragma once

#include "net/http.h"

namespace httpui {

// 200, "text/html; charset=utf-8", the page, with headers that keep it from being framed by
// another site and from loading or running anything but its own inline code and same-origin
// API calls.
net::Response Handler(const net::Request& r);

// The Content-Security-Policy the page is served with.
std::string_view ContentSecurityPolicy();

}  // namespace httpui
