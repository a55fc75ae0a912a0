#include "httpapi/router/request_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace router {
namespace {

// Several tests fill this by position, as in {"GET", path, host, "", authorization}. Most members
// are strings, so a reordering would still compile and quietly send values under the wrong header;
// new members belong at the end.
struct Call {
  std::string method, path;
  std::optional<std::string> host;    // the Host header; absent when nullopt, empty is a value
  std::string origin, authorization;  // headers, left out when empty
  std::string target;                 // the request target; the path when empty
  // Sent as further Origin headers, after the one in origin.
  std::vector<std::string> more_origins;
};

// Runs `call` through a guard in front of a route that answers 200; the status it gets.
int status(const GuardOptions& options, const Call& call, net::Response* out = nullptr) {
  int reached = 0;
  net::Service guarded = Guard(net::Service{.handler =
                                                [&](net::Request&) {
                                                  ++reached;
                                                  return net::Response::Text(200, "ok");
                                                }},
                               options);
  net::Request r;
  r.ctx = base::Context::Background();
  r.method = call.method;
  r.path = call.path;
  r.target = call.target.empty() ? call.path : call.target;
  if (call.host) r.headers.Set("Host", *call.host);
  if (!call.origin.empty()) r.headers.Set("Origin", call.origin);
  for (const std::string& more : call.more_origins) r.headers.Add("Origin", more);
  if (!call.authorization.empty()) r.headers.Set("Authorization", call.authorization);
  net::Response res = guarded.handler(r);
  EXPECT_EQ(reached, res.status == 200 ? 1 : 0) << "a refusal must not reach the route";
  if (out != nullptr) *out = res;
  return res.status;
}

TEST(RequestGuardTest, HostsOfALoopbackListener) {
  GuardOptions loopback{.loopback_only = true, .extra_hosts = {"panel.lan"}};
  GuardOptions everywhere;
  struct Case {
    std::optional<std::string> host;
    int loopback_status, everywhere_status;
  } cases[] = {
      {"127.0.0.1:8080", 200, 200},
      {"localhost:8080", 200, 200},
      {"LocalHost", 200, 200},
      {"[::1]:8080", 200, 200},
      {"127.8.9.10", 200, 200},
      {"panel.lan:8080", 200, 200},
      {"", 403, 200},            // an empty Host names no host
      {std::nullopt, 403, 200},  // HTTP/1.0 without Host
      {":8080", 403, 200},
      {"127.0.0.1:80@evil.example", 403, 200},
      {"rebound.example:8080", 403, 200},
      {"panel.lan.example", 403, 200},
      {"10.0.0.1:8080", 403, 200},
      {"[::2]:8080", 403, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no Host)"));
    EXPECT_EQ(status(loopback, {"GET", "/api/v1/nodes", c.host}), c.loopback_status);
    EXPECT_EQ(status(everywhere, {"GET", "/api/v1/nodes", c.host}), c.everywhere_status);
  }
  // A refusal also carries the error code in its JSON body, which clients can read.
  net::Response refused;
  status(loopback, {"GET", "/", "evil.example"}, &refused);
  EXPECT_NE(refused.body.find(R"("code":"forbidden")"), std::string::npos) << refused.body;
}

// An absolute-form target names the host the request is for; the Host header is then ignored,
// so it is the target's authority that must be a known one.
TEST(RequestGuardTest, AbsoluteFormTargetsAreCheckedLikeHost) {
  GuardOptions loopback{.loopback_only = true};
  struct Case {
    std::string method, target, host, origin;
    int status;
  } cases[] = {
      {"GET", "http://evil.example/api/v1/jobs", "127.0.0.1", "", 403},
      {"GET", "HTTPS://evil.example:443/api/v1/jobs?x=1", "127.0.0.1", "", 403},
      {"GET", "http://127.0.0.1@evil.example/api/v1/jobs", "127.0.0.1", "", 403},
      {"GET", "http:///api/v1/jobs", "127.0.0.1", "", 403},
      {"GET", "http://127.0.0.1:8080/api/v1/jobs", "evil.example", "", 200},
      {"GET", "http://localhost:8080", "localhost:8080", "", 200},
      // The origin is compared with the target's authority, not with the Host header.
      {"POST", "http://localhost:8080/api/v1/nodes", "127.0.0.1:8080", "http://127.0.0.1:8080",
       403},
      {"POST", "http://localhost:8080/api/v1/nodes", "127.0.0.1:8080", "http://localhost:8080",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The path is the same in every row, even where the target names another, so the outcome turns
    // on method, target, Host and Origin.
    Call call{.method = c.method,
              .path = "/api/v1/jobs",
              .host = c.host,
              .origin = c.origin,
              .target = c.target};
    EXPECT_EQ(status(loopback, call), c.status);
  }
}

// Two Origin headers could be read as either: the guard refuses them, whichever comes first.
TEST(RequestGuardTest, MoreThanOneOriginIsRefused) {
  // Default options accept any Host and ask for no token, so a 403 here can come only from the
  // Origin check. Repeating the same origin is refused too, and so is a GET, although a GET with a
  // single foreign Origin passes in CrossOriginWritesAreRefused.
  GuardOptions open;
  struct Case {
    std::string method, origin;
    std::vector<std::string> more;
    int status;
  } cases[] = {
      {"POST", "http://127.0.0.1:8080", {}, 200},
      {"POST", "http://127.0.0.1:8080", {"http://evil.example"}, 403},
      {"POST", "http://evil.example", {"http://127.0.0.1:8080"}, 403},
      {"POST", "http://127.0.0.1:8080", {"http://127.0.0.1:8080"}, 403},
      {"GET", "http://127.0.0.1:8080", {"http://evil.example"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    Call call{.method = c.method,
              .path = "/api/v1/nodes",
              .host = "127.0.0.1:8080",
              .origin = c.origin,
              .more_origins = c.more};
    net::Response res;
    EXPECT_EQ(status(open, call, &res), c.status);
    // The message must name the header, which tells this refusal from one over the Host.
    if (c.status == 403) {
      EXPECT_NE(res.body.find("Origin"), std::string::npos) << res.body;
    }
  }
}

TEST(RequestGuardTest, CrossOriginWritesAreRefused) {
  GuardOptions open;
  struct Case {
    std::string method, origin;
    int status;
  } cases[] = {
      {"POST", "", 200},
      {"POST", "http://127.0.0.1:8080", 200},
      {"PUT", "HTTPS://127.0.0.1:8080", 200},  // behind a TLS proxy
      {"POST", "http://evil.example", 403},
      {"DELETE", "http://127.0.0.1:9090", 403},
      {"PATCH", "null", 403},
      {"POST", "http://127.0.0.1:8080.evil.example", 403},
      {"GET", "http://evil.example", 200},  // reads are the Host check's business
      {"HEAD", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    EXPECT_EQ(status(open, {c.method, "/api/v1/nodes", "127.0.0.1:8080", c.origin}), c.status);
  }
}

TEST(RequestGuardTest, LoopbackListenAddresses) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true}, {"[::1]:8080", true}, {"localhost:8080", true}, {":8080", false},
      {"0.0.0.0:8080", false},  {"[::]:8080", false}, {"10.1.2.3:80", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackListenAddress(c.addr), c.loopback) << c.addr;
}

}  // namespace
}  // namespace router
