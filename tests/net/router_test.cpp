/*
 * Checks how Router picks a route, its 404, 405 and 301 answers and its aborts on bad patterns,
 * then the path, header, query and status-line helpers. No network is involved: call() builds a
 * Request from a target and passes it straight to Serve. Handlers made by named() answer their own
 * name and captured values, so a body like "get node_id=x" proves both which route won and what it
 * captured. The tables go through runCases, which checks the parts of the answer that matter for
 * each status.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "net/http.h"

namespace net {
namespace {

// A handler that answers its own name and the wildcard values it was given.
Handler named(std::string name) {
  return [name](Request& req) {
    std::string body = name;
    // Values come out in the order of their names, not of the pattern: "/api/v1/{kind}/{id}/logs"
    // answers "generic-logs id=x kind=nat".
    for (auto& [k, v] : req.path_values) body += " " + k + "=" + v;
    return Response::Text(200, body);
  };
}

Response call(const Router& r, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  // Splits at the first '?' and leaves the path percent-encoded, so decoding is up to the router.
  // "/a?x=1" gives path "/a" and query "x=1". Without a '?', q is npos: substr(0, npos) takes the
  // whole target, while q + 1 would wrap to 0 and copy it into the query, hence the check.
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  return r.Serve(req);
}

// The tables fill this by position, so the order of the fields matters. A field that does not
// belong to the row's status is not looked at.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;      // checked for 200 answers
  std::string allow;     // checked for 405 answers
  std::string location;  // checked for 301 answers
};

void runCases(const Router& router, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = call(router, c.method, c.target);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.status == 405) {
      // Compared as one string, which fixes the order of the methods and the ", " between them as
      // well as the set.
      EXPECT_EQ(res.headers.Get("Allow"), c.allow);
      EXPECT_EQ(res.body, "Method Not Allowed");
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_FALSE(res.headers.Has("Allow"));
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, "Not Found");
    }
    if (c.status == 301) {
      EXPECT_EQ(res.headers.Get("Location"), c.location);
    }
  }
}

TEST(RouterTest, ControllerLikeTableWithCatchAll) {
  Router r;
  // Registered first although it matches every path, so the rows below also show that the more
  // specific pattern wins whatever the order of registration.
  r.Handle("GET", "/{path...}", named("console"));
  r.Handle("GET", "/healthz", named("healthz"));
  r.Handle("GET", "/api/v1/nodes", named("list"));
  r.Handle("POST", "/api/v1/nodes", named("create"));
  r.Handle("GET", "/api/v1/nodes/{node_id}", named("get"));
  r.Handle("PATCH", "/api/v1/nodes/{node_id}", named("patch"));
  r.Handle("DELETE", "/api/v1/nodes/{node_id}", named("delete"));
  r.Handle("GET", "/api/v1/nodes/{node_id}/logs", named("logs"));
  r.Handle("POST", "/api/v1/nodes/{node_id}/actions/start", named("start"));
  // Overlaps "/api/v1/nodes/{node_id}", registered earlier; a GET for "special" must still come
  // here.
  r.Handle("GET", "/api/v1/nodes/special", named("special"));
  r.Handle("GET", "/api/v1/{kind}/{id}/logs", named("generic-logs"));

  // A path known only for another method still falls to the GET catch-all: ".../actions/start" has
  // just a POST route, so GET reaches the console. For a method with no match, Allow joins all
  // matching patterns: POST on "/api/v1/nodes/x" collects DELETE, GET and PATCH from the node
  // routes, and HEAD because GET implies it.
  runCases(r, {
                  {"GET", "/healthz", 200, "healthz", "", ""},
                  {"HEAD", "/healthz", 200, "healthz", "", ""},
                  {"GET", "/api/v1/nodes", 200, "list", "", ""},
                  {"POST", "/api/v1/nodes", 200, "create", "", ""},
                  {"GET", "/api/v1/nodes/sstp_a", 200, "get node_id=sstp_a", "", ""},
                  {"PATCH", "/api/v1/nodes/sstp_a", 200, "patch node_id=sstp_a", "", ""},
                  // A literal segment beats a wildcard in the same place.
                  {"GET", "/api/v1/nodes/special", 200, "special", "", ""},
                  // Leftmost difference decides: "nodes" (literal) beats "{kind}".
                  {"GET", "/api/v1/nodes/x/logs", 200, "logs node_id=x", "", ""},
                  {"GET", "/api/v1/nat/x/logs", 200, "generic-logs id=x kind=nat", "", ""},
                  // Wildcards take one segment, decoded after splitting.
                  {"GET", "/api/v1/nodes/a%2Fb", 200, "get node_id=a/b", "", ""},
                  {"GET", "/api/v1/nodes/a%20b?x=1", 200, "get node_id=a b", "", ""},
                  {"POST", "/api/v1/nodes/n1/actions/start", 200, "start node_id=n1", "", ""},
                  // The catch-all takes what no other GET route takes, "/" included.
                  {"GET", "/", 200, "console path=", "", ""},
                  {"GET", "/api/v1/nothing-here", 200, "console path=api/v1/nothing-here", "", ""},
                  {"GET", "/api/v1/nodes/", 200, "console path=api/v1/nodes/", "", ""},
                  {"GET", "/api/v1/nodes/a/b/c", 200, "console path=api/v1/nodes/a/b/c", "", ""},
                  {"HEAD", "/anything", 200, "console path=anything", "", ""},
                  // Other methods: 405 naming every method whose pattern matches the path.
                  {"POST", "/api/v1/nothing-here", 405, "", "GET, HEAD", ""},
                  {"POST", "/api/v1/nodes/x", 405, "", "DELETE, GET, HEAD, PATCH", ""},
                  {"PUT", "/api/v1/nodes", 405, "", "GET, HEAD, POST", ""},
                  {"GET", "/api/v1/nodes/n1/actions/start", 200,
                   "console path=api/v1/nodes/n1/actions/start", "", ""},
                  {"DELETE", "/api/v1/nodes/n1/actions/start", 405, "", "GET, HEAD, POST", ""},
                  // Unclean paths are redirected to their clean form, query kept.
                  {"GET", "//healthz", 301, "", "", "/healthz"},
                  {"GET", "/api/./v1/nodes?x=1&y=2", 301, "", "", "/api/v1/nodes?x=1&y=2"},
                  {"POST", "/api/v1/../healthz", 301, "", "", "/api/healthz"},
                  {"GET", "/a/b/../../..", 301, "", "", "/"},
                  {"GET", "/api//v1/nodes/", 301, "", "", "/api/v1/nodes/"},
              });
}

TEST(RouterTest, AgentLikeTableWithoutCatchAll) {
  Router r;
  r.Handle("GET", "/agent/v1/health", named("health"));
  r.Handle("POST", "/agent/v1/commands/list-nodes", named("list-nodes"));
  r.Handle("POST", "/agent/v1/commands/create-node", named("create-node"));
  // With no catch-all, an unknown path is 404 and a known path with the wrong method is 405. A
  // trailing slash or different letter case makes another path. HEAD on a POST-only route is
  // refused, since only a GET route lends itself to HEAD.
  runCases(r, {
                  {"GET", "/agent/v1/health", 200, "health", "", ""},
                  {"HEAD", "/agent/v1/health", 200, "health", "", ""},
                  {"POST", "/agent/v1/health", 405, "", "GET, HEAD", ""},
                  {"POST", "/agent/v1/commands/list-nodes", 200, "list-nodes", "", ""},
                  {"GET", "/agent/v1/commands/list-nodes", 405, "", "POST", ""},
                  {"HEAD", "/agent/v1/commands/create-node", 405, "", "POST", ""},
                  {"POST", "/agent/v1/commands/nope", 404, "", "", ""},
                  {"POST", "/agent/v1/commands/list-nodes/", 404, "", "", ""},
                  {"GET", "/", 404, "", "", ""},
                  {"GET", "/agent/v1/HEALTH", 404, "", "", ""},
              });
}

TEST(RouterTest, ExplicitHeadRouteBeatsGetAndHandlerSeesHead) {
  Router r;
  std::string seen_method;
  // Stores the method it receives: a HEAD request served by a GET route must still read as HEAD,
  // so that the handler can tell them apart.
  r.Handle("GET", "/x", [&](Request& req) {
    seen_method = req.method;
    return Response::Text(200, "get");
  });
  r.Handle("GET", "/y", named("get-y"));
  r.Handle("HEAD", "/y", named("head-y"));
  EXPECT_EQ(call(r, "HEAD", "/x").body, "get");
  EXPECT_EQ(seen_method, "HEAD");
  EXPECT_EQ(call(r, "HEAD", "/y").body, "head-y");
  EXPECT_EQ(call(r, "GET", "/y").body, "get-y");
  // HEAD is both registered and implied by GET here, yet it is listed once.
  EXPECT_EQ(call(r, "POST", "/y").headers.Get("Allow"), "GET, HEAD");
}

// Meant to abort inside Handle. If all the patterns are accepted it returns normally, and the
// EXPECT_DEATH around it fails.
void registerAll(const std::vector<std::pair<std::string, std::string>>& routes) {
  Router r;
  for (const auto& [method, pattern] : routes) r.Handle(method, pattern, named("h"));
}

TEST(RouterDeathTest, BadOrDuplicatePatternsAbort) {
  // The threadsafe style runs the test binary anew for each death check instead of continuing in a
  // plain fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Wildcard names do not tell patterns apart: "/a/{x}" and "/a/{y}" match the same paths.
  EXPECT_DEATH(registerAll({{"GET", "/a/{x}"}, {"GET", "/a/{y}"}}), "registered twice");
  EXPECT_DEATH(registerAll({{"GET", "a"}}), "must start");
  EXPECT_DEATH(registerAll({{"GET", "/{rest...}/x"}}), "must be last");
  EXPECT_DEATH(registerAll({{"GET", "/{x}/{x}"}}), "duplicate wildcard");
  // Same shape under another method, or another literal, is fine.
  Router ok;
  // Each route keeps its own wildcard names, so "/a/1" yields x=1 for GET and y=1 for POST.
  ok.Handle("GET", "/a/{x}", named("get"));
  ok.Handle("POST", "/a/{y}", named("post"));
  ok.Handle("POST", "/b/{y}", named("post-b"));
  EXPECT_EQ(call(ok, "POST", "/a/1").body, "post y=1");
  EXPECT_EQ(call(ok, "GET", "/a/1").body, "get x=1");
}

TEST(HttpTest, CleanPathTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},         {"/", "/"},          {"//", "/"},
      {"/a/b", "/a/b"},  {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"},     {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/./", "/"},
      {"/a/.", "/a"},    {"a/b", "/a/b"},     {"/a/..b/c", "/a/..b/c"},
  };
  // Only a segment that is exactly "." or ".." is special, so "..b" stays, and ".." at the root is
  // dropped. A final slash survives, but a final dot segment leaves none: "/a/b/../" becomes "/a/"
  // and "/a/b/.." becomes "/a".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(HttpTest, HeadersQueryAndDecoding) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(h.Has("missing"));
  EXPECT_EQ(h.Get("missing"), "");
  // Set replaces both values that Add had gathered under this name, whatever their letter case.
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));

  Request req;
  req.query = "limit=50&source=a+b%21&empty=&flag&limit=7";
  // limit appears twice and the first value, 50, wins over 7.
  EXPECT_EQ(req.QueryValue("limit"), "50");
  // In a query '+' means a space and %21 is '!', so "a+b%21" reads "a b!". PercentDecode, below,
  // leaves '+' alone.
  EXPECT_EQ(req.QueryValue("source"), "a b!");
  EXPECT_TRUE(req.HasQuery("flag"));
  EXPECT_TRUE(req.HasQuery("empty"));
  EXPECT_FALSE(req.HasQuery("nope"));
  // Only %41 is a full escape and becomes 'A'; "%zz" is not hex and "%4" is cut short, so both
  // stay as written.
  EXPECT_EQ(PercentDecode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
  EXPECT_EQ(StatusLine(200), "200 OK");
  EXPECT_EQ(StatusLine(405), "405 Method Not Allowed");
  // A status with no known reason phrase gives the bare number, without a trailing space.
  EXPECT_EQ(StatusLine(599), "599");
}

}  // namespace
}  // namespace net
