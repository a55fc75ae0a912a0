#include "httpapi/router/request_guard.h"

#include <gtest/gtest.h>

namespace router {
namespace {

struct Call {
  std::string method, path, host;
  std::string origin, authorization;  // headers, left out when empty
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
  r.method = call.method;
  r.path = call.path;
  r.target = call.path;
  if (!call.host.empty()) r.headers.Set("Host", call.host);
  if (!call.origin.empty()) r.headers.Set("Origin", call.origin);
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
    std::string host;
    int loopback_status, everywhere_status;
  } cases[] = {
      {"127.0.0.1:8080", 200, 200},
      {"localhost:8080", 200, 200},
      {"LocalHost", 200, 200},
      {"[::1]:8080", 200, 200},
      {"127.8.9.10", 200, 200},
      {"panel.lan:8080", 200, 200},
      {"", 200, 200},  // HTTP/1.0 without Host: no browser sends that
      {"rebound.example:8080", 403, 200},
      {"panel.lan.example", 403, 200},
      {"10.0.0.1:8080", 403, 200},
      {"[::2]:8080", 403, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(status(loopback, {"GET", "/api/v1/nodes", c.host}), c.loopback_status);
    EXPECT_EQ(status(everywhere, {"GET", "/api/v1/nodes", c.host}), c.everywhere_status);
  }
  net::Response refused;
  status(loopback, {"GET", "/", "evil.example"}, &refused);
  EXPECT_NE(refused.body.find(R"("code":"forbidden")"), std::string::npos) << refused.body;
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

TEST(RequestGuardTest, TokenGuardsTheAPIOnly) {
  GuardOptions with_token{.api_token = "s3cret-token"};
  struct Case {
    std::string path, authorization;
    int status;
  } cases[] = {
      {"/api/v1/nodes", "Bearer s3cret-token", 200},
      {"/api/v1/nodes", "bearer s3cret-token", 200},
      {"/api/v1/nodes", "", 401},
      {"/api/v1/nodes", "Bearer s3cret-tokeN", 401},
      {"/api/v1/nodes", "Bearer s3cret-token-and-more", 401},
      {"/api/v1/nodes", "Basic s3cret-token", 401},
      {"/api/v1/nodes", "Bearer ", 401},
      {"/healthz", "", 200},
      {"/", "", 200},  // the console page loads and asks for the token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    net::Response res;
    EXPECT_EQ(status(with_token, {"GET", c.path, "127.0.0.1", "", c.authorization}, &res),
              c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.headers.Get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(res.body.find("s3cret"), std::string::npos) << res.body;
    }
  }
  EXPECT_EQ(status(GuardOptions{}, {"GET", "/api/v1/nodes", "127.0.0.1"}), 200);  // unset: open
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
