#include "httpui/console.h"

namespace httpui {
namespace {

// A placeholder until the console itself is built: it says so, and points at what works.
constexpr const char* kPage = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>vpndeck</title>
<style>
body { font-family: system-ui, sans-serif; margin: 3rem; color: #1d2330; }
code { background: #eef1f6; padding: 0.1rem 0.3rem; border-radius: 3px; }
</style>
</head>
<body>
<h1>vpndeck</h1>
<p><strong>Placeholder page.</strong> The web console is not part of this build yet.</p>
<p>The JSON API works: try <code>GET /api/v1/nodes</code>, <code>GET /api/v1/system/health</code>,
<code>GET /api/v1/jobs</code> or <code>POST /api/v1/nodes</code>.</p>
</body>
</html>
)";

}  // namespace

net::Response Handler(const net::Request&) {
  net::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.body = kPage;
  return r;
}

}  // namespace httpui
