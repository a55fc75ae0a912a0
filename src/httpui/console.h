// The web console page, one fixed HTML document served at every GET path that no API route takes.
#pragma once

#include "net/http.h"

namespace httpui {

// 200, "text/html; charset=utf-8", the page.
net::Response Handler(const net::Request& r);

}  // namespace httpui
