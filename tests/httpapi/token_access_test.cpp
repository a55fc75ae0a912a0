// The API behind its guard with named tokens, in front of the real services and a real store
// file: every route against no token and each role, with the status each gets; revocation and
// expiry from the next request on; the env token; the hold-off of an address that keeps sending
// refused tokens, and whose address that is behind a trusted proxy; and the actor of every audit
// entry an API call writes. No answer carries a digest, and only a creation carries its token.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "httpapi/router/request_guard.h"
#include "httpapi/router/route_roles.h"
#include "httpapi/router/route_table.h"
#include "support/fake_nat_host.h"
#include "support/store_env.h"
#include "usecase/token/token_service.h"

namespace router {
namespace {

using namespace std::chrono_literals;
using usecase::token::Role;

// Moves on by a millisecond at every reading, so that ids never repeat, and jumps when told.
class Timeline final : public base::Clock {
 public:
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    now_ = now_.Add(1ms);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  mutable base::Time now_ = testsupport::TestNow();
};

struct Answer {
  int status = 0;
  std::string body;
  net::Headers headers;
  std::string Code() const { return Field({"error", "code"}); }
  std::string Field(std::initializer_list<const char*> path) const {
    auto v = base::json::Parse(body);
    if (!v) return "<not json>";
    const base::json::Value* at = &*v;
    for (const char* key : path) {
      at = at->Find(key);
      if (at == nullptr) return "<missing>";
    }
    if (at->kind() == base::json::Value::Kind::kBool) return at->AsBool() ? "true" : "false";
    return at->Text();
  }
};

class TokenAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }

  // The API with `env_token` as VPNDECK_API_TOKEN, and a stored node to act on.
  void Start(const std::string& env_token, std::vector<base::IPAddr> proxies = {}) {
    Dependencies deps = testsupport::AllServices(env_, host_, clock_, nullptr, nat_);
    tokens_ = std::make_shared<usecase::token::TokenService>(env_.store, clock_, env_token);
    deps.Tokens = tokens_;
    service_ = Guard(New(std::move(deps)),
                     {.tokens = tokens_,
                      .trusted_proxies = std::move(proxies),
                      .logger = std::make_shared<base::Logger>([this](std::string_view line) {
                        std::lock_guard lock(log_mu_);
                        log_ += line;
                      })});
  }

  std::string Make(const std::string& name, const std::string& role) {
    auto made = tokens_->Create(ctx_, {.name = name, .role = role});
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return made ? made->secret : "";
  }
  void MakeRoles() {
    admin_ = Make("root", "admin");
    operator_ = Make("ops", "operator");
    viewer_ = Make("eyes", "viewer");
  }
  void StoreOffice() {
    domain::NodeAggregate office{.node = {.ID = "sstp_office", .Code = "office", .Version = 1}};
    office.route = domain::NodeRoute{.ID = "sstp_office:route",
                                     .NodeID = "sstp_office",
                                     .RemoteSubnet = "10.10.0.0/24",
                                     .Version = 1};
    ASSERT_TRUE(env_.aggregates->Save(ctx_, nullptr, office));
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", const std::string& peer = "192.0.2.10:40000",
              const std::string& forwarded_for = "") {
    net::Request r;
    r.method = method;
    r.target = r.path = path;
    if (size_t q = path.find('?'); q != std::string::npos) {
      r.path = path.substr(0, q);
      r.query = path.substr(q + 1);
    }
    r.body = body;
    r.remote_addr = peer;
    r.headers.Set("Host", "127.0.0.1:8080");
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    if (!forwarded_for.empty()) r.headers.Set("X-Forwarded-For", forwarded_for);
    r.ctx = base::Context::Background();
    net::Response res = service_.handler(r);
    answers_.push_back(res.body);
    return {res.status, res.body, res.headers};
  }

  // The newest audit entry.
  domain::AuditLog Newest() {
    auto list = env_.audits->List(ctx_);
    EXPECT_TRUE(list && !list->empty());
    return list && !list->empty() ? list->front() : domain::AuditLog{};
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testsupport::StoreEnv env_;
  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<Timeline> clock_ = std::make_shared<Timeline>();
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::FakeNATHost> nat_ = std::make_shared<testsupport::FakeNATHost>();
  std::shared_ptr<usecase::token::TokenService> tokens_;
  net::Service service_;
  std::string admin_, operator_, viewer_;
  std::vector<std::string> answers_;  // every body answered
  std::mutex log_mu_;
  std::string log_;
};

struct RouteCase {
  std::string method, pattern, path, body;
  Role least;
  int allowed;  // the status a caller with the role gets
};

// Every route of the API, a request to it, the least role that may make it and its answer then.
std::vector<RouteCase> everyRoute() {
  const std::string node = "/api/v1/nodes/{node_id}";
  const std::string rule = "/api/v1/nat/rules/{nat_rule_id}";
  const std::string bulk = R"({"node_ids":["sstp_nobody"]})";
  const std::string archive = R"({"version":1,"mode":"archive"})";
  using enum Role;
  return {
      {"GET", "/api/v1/system/health", "", "", kViewer, 200},
      {"GET", "/api/v1/system/storage", "", "", kViewer, 200},
      {"GET", "/api/v1/system/events", "", "", kViewer, 200},
      {"POST", "/api/v1/system/actions/import-live", "", "", kAdmin, 200},
      {"GET", "/api/v1/system/pending-change", "", "", kViewer, 200},
      {"POST", "/api/v1/system/actions/confirm", "", "{}", kAdmin, 409},
      {"GET", "/api/v1/system/whoami", "", "", kViewer, 200},
      {"GET", "/api/v1/system/tokens", "", "", kAdmin, 200},
      {"POST", "/api/v1/system/tokens", "", R"({"name":"x y","role":"viewer"})", kAdmin, 400},
      {"DELETE", "/api/v1/system/tokens/{name}", "/api/v1/system/tokens/nobody", "", kAdmin, 404},
      {"GET", "/api/v1/dashboard", "", "", kViewer, 200},
      {"GET", "/api/v1/nodes", "", "", kViewer, 200},
      {"POST", "/api/v1/nodes", "", "{}", kAdmin, 400},
      {"GET", node, "/api/v1/nodes/sstp_office", "", kViewer, 200},
      {"GET", node + "/logs", "/api/v1/nodes/sstp_nobody/logs", "", kOperator, 404},
      {"PATCH", node, "/api/v1/nodes/sstp_nobody", R"({"version":1})", kAdmin, 404},
      {"DELETE", node, "/api/v1/nodes/sstp_nobody", archive, kAdmin, 404},
      {"POST", "/api/v1/nodes/actions/start", "", bulk, kOperator, 202},
      {"POST", "/api/v1/nodes/actions/stop", "", bulk, kOperator, 202},
      {"POST", "/api/v1/nodes/actions/restart", "", bulk, kOperator, 202},
      {"POST", node + "/actions/start", "/api/v1/nodes/sstp_nobody/actions/start", "", kOperator,
       404},
      {"POST", node + "/actions/stop", "/api/v1/nodes/sstp_nobody/actions/stop", "", kOperator,
       404},
      {"POST", node + "/actions/restart", "/api/v1/nodes/sstp_nobody/actions/restart", "",
       kOperator, 404},
      {"GET", "/api/v1/nat/rules", "", "", kViewer, 200},
      {"POST", "/api/v1/nat/rules", "", "{}", kAdmin, 400},
      {"GET", rule, "/api/v1/nat/rules/nat_nobody", "", kViewer, 404},
      {"PATCH", rule, "/api/v1/nat/rules/nat_nobody", R"({"version":1})", kAdmin, 404},
      {"DELETE", rule, "/api/v1/nat/rules/nat_nobody", archive, kAdmin, 404},
      {"GET", "/api/v1/nat/backups", "", "", kViewer, 200},
      {"GET", "/api/v1/nat/actions/preview", "", "", kOperator, 200},
      {"POST", "/api/v1/nat/actions/apply", "", "", kAdmin, 400},
      {"POST", "/api/v1/nat/actions/rollback", "", "", kAdmin, 400},
      {"POST", "/api/v1/nat/actions/rollback-last", "", "", kAdmin, 400},
      {"GET", "/api/v1/network/interfaces", "", "", kViewer, 200},
      {"GET", "/api/v1/network/access-policy", "", "", kViewer, 200},
      {"PUT", "/api/v1/network/access-policy", "", R"({"version":99})", kAdmin, 409},
      {"GET", "/api/v1/network/access-policy/preview", "", "", kViewer, 200},
      {"POST", "/api/v1/network/access-policy/apply", "", "", kAdmin, 400},
      {"GET", "/api/v1/jobs", "", "", kViewer, 200},
      {"GET", "/api/v1/audit/logs", "", "", kViewer, 200},
      {"GET", node + "/traffic", "/api/v1/nodes/sstp_office/traffic", "", kViewer, 200},
      {"GET", "/api/v1/traffic/top", "", "", kViewer, 200},
      {"GET", "/api/v1/system/export", "", "", kAdmin, 200},
      {"POST", "/api/v1/system/actions/restore", "", R"({"dry_run":true})", kAdmin, 400},
      {"GET", "/api/v1/system/history", "", "", kViewer, 200},
      {"GET", "/api/v1/system/history/{history_id}/diff", "/api/v1/system/history/hist_0/diff",
       "", kViewer, 404},
      {"POST", "/api/v1/nodes/actions/import", "", "[]", kAdmin, 200},
      {"GET", "/api/v1/openapi.json", "", "", kViewer, 200},
  };
}

// The export holds the secrets: an admin token gets it from anywhere; while the API is open to
// every caller, only a peer on this host does, and a proxy on this host forwarding the requests
// of others does not count as one.
TEST_F(TokenAccessTest, TheExportGoesToAdminsOrWhileTheAPIIsOpenToLocalPeers) {
  const std::string path = "/api/v1/system/export";
  struct Case {
    std::string name, peer, forwarded_for;
    int status;
  } open[] = {
      {"a remote peer", "192.0.2.10:40000", "", 403},
      {"a loopback peer", "127.0.0.1:40000", "", 200},
      {"the IPv6 loopback", "[::1]:40000", "", 200},
      {"IPv4 loopback on an IPv6 socket", "[::ffff:127.0.0.1]:40000", "", 200},
      {"a local proxy for a remote client", "127.0.0.1:40000", "192.0.2.10", 403},
  };
  for (const Case& c : open) {
    SCOPED_TRACE(c.name);
    Answer a = Call("GET", path, "", "", c.peer, c.forwarded_for);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.Code(), "forbidden");
    }
  }
  MakeRoles();
  EXPECT_EQ(Call("GET", path, "", admin_).status, 200);
  EXPECT_EQ(Call("GET", path, "", viewer_).status, 403);
  EXPECT_EQ(Call("GET", path, "", "", "127.0.0.1:40000").status, 401);
}

// The table above is the router's own: a route added without its line here (and in
// route_roles.cpp) fails this test.
TEST_F(TokenAccessTest, TheTableCoversEveryRouteAndEveryRouteHasARole) {
  std::set<std::pair<std::string, std::string>> served, tabled;
  for (const Route& r : APIRoutes(testsupport::AllServices(env_, host_, clock_, nullptr))) {
    served.insert({r.method, r.pattern});
    EXPECT_TRUE(RoleOf(r.method, r.pattern).has_value())
        << r.method << " " << r.pattern << " has no line in route_roles.cpp";
  }
  for (const RouteCase& c : everyRoute()) tabled.insert({c.method, c.pattern});
  EXPECT_EQ(served, tabled);
  // A route without a line is closed, not open.
  EXPECT_EQ(RequiredRole("GET", "/api/v1/not-yet"), Role::kAdmin);
}

TEST_F(TokenAccessTest, EveryRouteAnswersEachRoleAsItsLineSays) {
  StoreOffice();
  MakeRoles();
  const std::pair<std::string, Role> callers[] = {
      {viewer_, Role::kViewer}, {operator_, Role::kOperator}, {admin_, Role::kAdmin}};
  for (const RouteCase& c : everyRoute()) {
    const std::string path = c.path.empty() ? c.pattern : c.path;
    SCOPED_TRACE(c.method + " " + path);
    Answer none = Call(c.method, path, c.body);
    EXPECT_EQ(none.status, 401) << none.body;
    EXPECT_EQ(none.Code(), "unauthorized");
    EXPECT_EQ(none.headers.Get("WWW-Authenticate"), "Bearer");
    for (const auto& [token, role] : callers) {
      SCOPED_TRACE(std::string(usecase::token::RoleName(role)));
      Answer a = Call(c.method, path, c.body, token);
      if (usecase::token::Permits(role, c.least)) {
        EXPECT_EQ(a.status, c.allowed) << a.body;
      } else {
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_EQ(a.Code(), "forbidden");
        EXPECT_EQ(a.Field({"error", "message"}),
                  "the role " + std::string(usecase::token::RoleName(role)) + " of token \"" +
                      (role == Role::kViewer ? "eyes" : "ops") + "\" may not do this: it needs " +
                      std::string(usecase::token::RoleName(c.least)));
      }
    }
  }
  // A GET route answers HEAD under the same line.
  EXPECT_EQ(Call("HEAD", "/api/v1/nodes/sstp_office/logs", "", viewer_).status, 403);
  EXPECT_EQ(Call("HEAD", "/api/v1/nodes", "", viewer_).status, 200);
  // A path no route takes needs a token too, and then any role gets what it got before.
  EXPECT_EQ(Call("GET", "/api/v1/nothing-here").status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/nothing-here", "", viewer_).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/nothing-here", "", viewer_).status, 405);

  // No answer carried a digest or a token, nor did the audit entries.
  const auto dump = env_.Dump();
  std::vector<std::string> secrets = {admin_, operator_, viewer_, admin_.substr(4)};
  for (const auto& [key, value] : dump) {
    if (key.starts_with("api_tokens/")) {
      secrets.push_back(base::json::Parse(value)->Find("digest")->Text());
    }
  }
  ASSERT_EQ(secrets.size(), 7u);
  for (const std::string& body : answers_) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(body.find(secret), std::string::npos) << body;
    }
  }
}

TEST_F(TokenAccessTest, TokensAreMadeListedAndRevokedThroughTheAPI) {
  MakeRoles();
  Answer made =
      Call("POST", "/api/v1/system/tokens",
           R"({"name":"ci","role":"operator","expires_at":"2024-06-11T00:00:00Z"})", admin_);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.headers.Get("Cache-Control"), "no-store");
  const std::string secret = made.Field({"data", "token"});
  EXPECT_TRUE(secret.starts_with("vpd_")) << made.body;
  EXPECT_EQ(made.Field({"data", "name"}), "ci");
  EXPECT_EQ(made.Field({"data", "role"}), "operator");
  EXPECT_EQ(made.Field({"data", "created_by"}), "root");
  EXPECT_EQ(made.Field({"data", "expires_at"}), "2024-06-11T00:00:00Z");
  EXPECT_EQ(made.body.find("digest"), std::string::npos) << made.body;

  Answer dup = Call("POST", "/api/v1/system/tokens", R"({"name":"CI","role":"viewer"})", admin_);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.Code(), "token_exists");
  Answer bad =
      Call("POST", "/api/v1/system/tokens", R"({"name":"x","role":"viewer","x":1})", admin_);
  EXPECT_EQ(bad.status, 400);

  Answer list = Call("GET", "/api/v1/system/tokens", "", admin_);
  ASSERT_EQ(list.status, 200);
  auto rows = base::json::Parse(list.body)->Find("data")->Items();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Find("name")->Text(), "ci");
  EXPECT_EQ(rows[0].Find("token"), nullptr);
  EXPECT_EQ(list.body.find("digest"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(secret), std::string::npos) << list.body;

  EXPECT_NE(Call("GET", "/api/v1/system/whoami", "", secret)
                .body.find(R"("data":{"name":"ci","role":"operator","open":false})"),
            std::string::npos);
  Answer gone = Call("DELETE", "/api/v1/system/tokens/ci", "", admin_);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Field({"data", "name"}), "ci");
  Answer after = Call("GET", "/api/v1/nodes", "", secret);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.Field({"error", "message"}), "unknown or revoked API token");
  EXPECT_EQ(Call("DELETE", "/api/v1/system/tokens/ci", "", admin_).Code(), "token_not_found");
  // The last admin token of several stays.
  Answer last = Call("DELETE", "/api/v1/system/tokens/root", "", admin_);
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.Code(), "last_admin_token");
}

TEST_F(TokenAccessTest, AnExpiredTokenIsRefusedFromItsExpiryOn) {
  MakeRoles();
  Answer made =
      Call("POST", "/api/v1/system/tokens",
           R"({"name":"temp","role":"viewer","expires_at":"2024-06-10T07:13:20Z"})", admin_);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string temp = made.Field({"data", "token"});
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", temp).status, 200);
  clock_->Advance(59min);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", temp).status, 200);
  clock_->Advance(1min);
  Answer expired = Call("GET", "/api/v1/nodes", "", temp);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.Field({"error", "message"}), "API token expired");
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", viewer_).status, 200);
}

// VPNDECK_API_TOKEN goes on working as before, as the admin token "env".
TEST_F(TokenAccessTest, TheEnvTokenIsTheAdminTokenEnv) {
  Start("s3cret-token");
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
      {"/metrics", "", 401},
      {"/metrics", "Bearer s3cret-token", 200},
      {"/healthz", "", 200},
      {"/", "", 200},  // the console page loads and asks for the token
      {"/nodes/any", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    net::Request r;
    r.method = "GET";
    r.target = r.path = c.path;
    r.remote_addr = "192.0.2.10:40000";
    r.ctx = ctx_;
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    net::Response res = service_.handler(r);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body.find("s3cret"), std::string::npos) << res.body;
  }
  Answer who = Call("GET", "/api/v1/system/whoami", "", "s3cret-token");
  EXPECT_EQ(who.Field({"data", "name"}), "env");
  EXPECT_EQ(who.Field({"data", "role"}), "admin");
  EXPECT_EQ(who.Field({"data", "open"}), "false");
  Answer made =
      Call("POST", "/api/v1/system/tokens", R"({"name":"eyes","role":"viewer"})", "s3cret-token");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Field({"data", "created_by"}), "env");
  EXPECT_EQ(Call("DELETE", "/api/v1/system/tokens/env", "", "s3cret-token").Code(),
            "invalid_request");
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

TEST_F(TokenAccessTest, AnAddressThatKeepsSendingRefusedTokensIsHeldOffForAMinute) {
  MakeRoles();
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(
        Call("GET", "/api/v1/nodes", "", "vpd_guess" + std::to_string(i), "192.0.2.50:1").status,
        401);
  }
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", "vpd_guess", "192.0.2.50:2").status, 401);
  Answer held = Call("GET", "/api/v1/nodes", "", admin_, "192.0.2.50:3");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.Code(), "too_many_requests");
  EXPECT_EQ(held.headers.Get("Retry-After"), "60");
  EXPECT_EQ(Call("GET", "/metrics", "", admin_, "192.0.2.50:3").status, 429);
  EXPECT_EQ(Call("GET", "/healthz", "", "", "192.0.2.50:3").status, 200);  // not a token path
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", admin_, "192.0.2.51:1").status, 200);
  // The hold-off's start is logged with the address, never with what was sent.
  const std::string log = Log();
  EXPECT_NE(log.find("api token refusals: address held off"), std::string::npos) << log;
  EXPECT_NE(log.find("addr=192.0.2.50"), std::string::npos) << log;
  EXPECT_EQ(log.find("vpd_"), std::string::npos) << log;

  // Calls without a token are no attempts.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Call("GET", "/api/v1/jobs", "", "", "192.0.2.52:1").status, 401);
  }
  EXPECT_EQ(Call("GET", "/api/v1/jobs", "", viewer_, "192.0.2.52:1").status, 200);
  // The hold-off over, the address is let in again.
  clock_->Advance(61s);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", admin_, "192.0.2.50:4").status, 200);
}

TEST_F(TokenAccessTest, XForwardedForNamesTheClientOnlyFromATrustedProxy) {
  const std::vector<base::IPAddr> proxies = {*base::IPAddr::Parse("127.0.0.1"),
                                             *base::IPAddr::Parse("10.0.0.2")};
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    std::string client;
  } cases[] = {
      {"192.0.2.9:5000", {}, "192.0.2.9"},
      {"192.0.2.9:5000", {"198.51.100.7"}, "192.0.2.9"},  // not a proxy: ignored
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"127.0.0.1:5000", {"198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1:5000", {"203.0.113.1, 198.51.100.7"}, "198.51.100.7"},  // the client wrote 1
      {"127.0.0.1:5000", {"198.51.100.7, 10.0.0.2"}, "198.51.100.7"},     // two proxies
      {"127.0.0.1:5000", {"198.51.100.7", "10.0.0.2"}, "198.51.100.7"},   // two headers
      {"127.0.0.1:5000", {"10.0.0.2"}, "10.0.0.2"},
      {"127.0.0.1:5000", {"198.51.100.7, not-an-address"}, "127.0.0.1"},
      {"127.0.0.1:5000", {" 2001:db8::7 "}, "2001:db8::7"},
      {"127.0.0.1:5000", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"[::ffff:127.0.0.1]:5000", {"198.51.100.7"}, "198.51.100.7"},
      {"[2001:db8::1]:5000", {"198.51.100.7"}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.remote_addr = c.peer;
    for (const std::string& f : c.forwarded) r.headers.Add("X-Forwarded-For", f);
    EXPECT_EQ(ClientAddress(r, proxies), c.client) << c.peer;
  }

  // Through the proxy, each client has its own count; past it, the header counts for nothing.
  Start("", proxies);
  MakeRoles();
  for (int i = 0; i < 20; ++i) {
    Call("GET", "/api/v1/nodes", "", "vpd_guess", "127.0.0.1:6000", "198.51.100.7");
  }
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", admin_, "127.0.0.1:6000", "198.51.100.7").status, 429);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", admin_, "127.0.0.1:6000", "198.51.100.8").status, 200);
  for (int i = 0; i < 20; ++i) {
    Call("GET", "/api/v1/nodes", "", "vpd_guess", "192.0.2.99:6000",
         "198.51.100." + std::to_string(i));
  }
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "", admin_, "192.0.2.99:6000", "198.51.100.200").status,
            429);
}

// Every change made through the API is audited with the name of the token that asked; the live
// import writes as "import" and says who asked; with the API open, the actor is "anonymous".
TEST_F(TokenAccessTest, AuditEntriesNameTheTokenThatAsked) {
  StoreOffice();
  MakeRoles();
  struct Case {
    std::string method, path, body, token, actor, action;
  };
  const std::string node = R"({"code":"depot","display_name":"Depot","host":"vpn.example.net",)"
                           R"("route":{"remote_subnet":"10.20.0.0/24"}})";
  const std::string forward =
      R"({"node_id":"sstp_office","name":"Cam","external_ip":"203.0.113.5","external_port":8554,)"
      R"("destination_ip":"10.10.0.5","destination_port":554,"enabled":true})";
  const std::vector<Case> cases = {
      {"POST", "/api/v1/nodes", node, admin_, "root", "node.create"},
      {"PATCH", "/api/v1/nodes/sstp_depot", R"({"version":1,"display_name":"D"})", admin_, "root",
       "node.update"},
      {"POST", "/api/v1/nodes/sstp_depot/actions/start", "", operator_, "ops", "node.start"},
      {"POST", "/api/v1/nodes/sstp_depot/actions/stop", "", operator_, "ops", "node.stop"},
      {"POST", "/api/v1/nodes/sstp_depot/actions/restart", "", admin_, "root", "node.restart"},
      {"POST", "/api/v1/nodes/actions/restart", R"({"node_ids":["sstp_depot"]})", operator_, "ops",
       "node.restart"},
      {"POST", "/api/v1/nat/rules", forward, admin_, "root", "nat.create"},
      {"POST", "/api/v1/nat/actions/apply", "{}", admin_, "root", "nat.apply"},
      {"POST", "/api/v1/nat/actions/rollback-last", "{}", admin_, "root", "nat.rollback"},
      {"PUT", "/api/v1/network/access-policy", R"({"version":0,"interface_name":"eth1"})", admin_,
       "root", "network.access.update"},
      {"POST", "/api/v1/network/access-policy/apply", "{}", admin_, "root", "network.access.apply"},
      {"POST", "/api/v1/system/tokens", R"({"name":"ci","role":"viewer"})", admin_, "root",
       "token.create"},
      {"DELETE", "/api/v1/system/tokens/ci", "", admin_, "root", "token.revoke"},
      {"POST", "/api/v1/system/actions/import-live", "", admin_, "import", "system.import_live"},
      {"DELETE", "/api/v1/nodes/sstp_depot", R"({"version":2,"mode":"delete"})", admin_, "root",
       "node.delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Call(c.method, c.path, c.body, c.token);
    ASSERT_GE(a.status, 200) << a.body;
    ASSERT_LT(a.status, 300) << a.body;
    domain::AuditLog newest = Newest();
    EXPECT_EQ(newest.Action, c.action);
    EXPECT_EQ(newest.Actor, c.actor);
  }
  EXPECT_EQ(Newest().Reason, "");
  Call("POST", "/api/v1/system/actions/import-live", "", admin_);
  EXPECT_EQ(Newest().Reason, "requested by root");
  // The audit list answers the actor.
  Answer audit = Call("GET", "/api/v1/audit/logs", "", viewer_);
  EXPECT_NE(audit.body.find(R"("reason":"requested by root","actor":"import"})"), std::string::npos)
      << audit.body;

  // Open: no token anywhere.
  for (std::string name : {"eyes", "ops"}) ASSERT_TRUE(tokens_->Revoke(ctx_, name));
  ASSERT_TRUE(tokens_->Revoke(ctx_, "root"));
  Answer open = Call("POST", "/api/v1/nodes",
                     R"({"code":"yard","display_name":"Yard","host":"vpn.example.net"})");
  ASSERT_EQ(open.status, 202) << open.body;
  EXPECT_EQ(Newest().Actor, "anonymous");
  Answer who = Call("GET", "/api/v1/system/whoami");
  EXPECT_NE(who.body.find(R"("data":{"name":"anonymous","role":"admin","open":true})"),
            std::string::npos)
      << who.body;
}

}  // namespace
}  // namespace router
