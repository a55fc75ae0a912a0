// The API's own document against the route table it is drawn from: every served route has its
// entry in the documentation table and no entry names a route that is not served; the document
// served has an operation per route with its path parameters, its body, and every error code of
// the route's row.
#include "httpapi/router/api_document.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"

namespace router {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class APIDocumentTest : public ::testing::Test {
 protected:
  // Every route the router serves: the table's, and the metrics page beside it.
  std::vector<Route> Routes() {
    Dependencies deps = testsupport::AllServices(env_, std::make_shared<testsupport::FakeHost>(),
                                                 testsupport::TestClock(), nullptr);
    std::vector<Route> all = APIRoutes(deps);
    for (Route& r : MetricsRoutes(deps)) all.push_back(std::move(r));
    return all;
  }
  testsupport::StoreEnv env_;
};

TEST_F(APIDocumentTest, EveryServedRouteIsDocumentedAndNothingElse) {
  std::set<std::string> served;
  for (const Route& r : Routes()) served.insert(r.method + " " + r.pattern);
  for (const auto& [method, pattern] : RoutesBesideTheTable())
    served.insert(method + " " + pattern);
  std::set<std::string> documented;
  for (const auto& [key, doc] : RouteDocs()) {
    documented.insert(key);
    EXPECT_FALSE(doc.summary.empty()) << key;
    EXPECT_NE(doc.answer, nullptr) << key;
  }
  for (const std::string& key : served)
    EXPECT_TRUE(documented.contains(key)) << key << " is undocumented";
  for (const std::string& key : documented)
    EXPECT_TRUE(served.contains(key)) << key << " is not served";
}

TEST_F(APIDocumentTest, TheServedDocumentHasAnOperationPerRoute) {
  net::Handler handler =
      New(testsupport::AllServices(env_, std::make_shared<testsupport::FakeHost>(),
                                   testsupport::TestClock(), nullptr))
          .handler;
  net::Request req;
  req.method = "GET";
  req.target = req.path = "/api/v1/openapi.json";
  req.ctx = base::Context::Background();
  net::Response res = handler(req);
  ASSERT_EQ(res.status, 200);
  auto doc = base::json::Parse(res.body);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Find("openapi")->Text(), "3.1.0");
  const base::json::Value* paths = doc->Find("paths");
  ASSERT_NE(paths, nullptr);
  EXPECT_NE(paths->Find("/healthz"), nullptr);

  std::set<std::string> operation_ids;
  for (const Route& r : Routes()) {
    SCOPED_TRACE(r.method + " " + r.pattern);
    const base::json::Value* path = paths->Find(r.pattern);
    ASSERT_NE(path, nullptr);
    const base::json::Value* op = path->Find(lower(r.method));
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(operation_ids.insert(op->Find("operationId")->Text()).second);
    // Every "{name}" of the pattern is a path parameter.
    std::set<std::string> params;
    if (const auto* list = op->Find("parameters")) {
      for (const auto& p : list->Items()) {
        if (p.Find("in")->Text() == "path") params.insert(p.Find("name")->Text());
      }
    }
    for (size_t pos = r.pattern.find('{'); pos != std::string::npos;
         pos = r.pattern.find('{', pos + 1)) {
      const std::string name = r.pattern.substr(pos + 1, r.pattern.find('}', pos) - pos - 1);
      EXPECT_TRUE(params.contains(name)) << name;
    }
    // Every error code the route's row can answer is in the responses of its status.
    const base::json::Value* responses = op->Find("responses");
    std::vector<ErrorKind> kinds = {r.errors.otherwise};
    for (const auto& known : r.errors.known) kinds.push_back(known.second);
    for (ErrorKind kind : kinds) {
      const ErrorAnswer a = AnswerFor(kind);
      const base::json::Value* answer = responses->Find(std::to_string(a.status));
      ASSERT_NE(answer, nullptr) << a.status;
      EXPECT_NE(answer->Find("description")->Text().find(a.code), std::string::npos) << a.code;
    }
    const bool reads_body = RouteDocs().at(r.method + " " + r.pattern).body != nullptr;
    EXPECT_EQ(op->Find("requestBody") != nullptr, reads_body);
  }
  // Bodies and answers are the schemas of the field tables that read and write them.
  const base::json::Value* create = paths->Find("/api/v1/nodes")->Find("post");
  const base::json::Value* body =
      create->Find("requestBody")->Find("content")->Find("application/json")->Find("schema");
  EXPECT_EQ(body->Find("properties")
                ->Find("route")
                ->Find("properties")
                ->Find("remote_subnet")
                ->Find("type")
                ->Text(),
            "string");
  const base::json::Value* accepted = create->Find("responses")->Find("202");
  EXPECT_NE(accepted, nullptr);
}

}  // namespace
}  // namespace router
