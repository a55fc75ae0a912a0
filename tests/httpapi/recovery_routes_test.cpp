// The recovery and import routes in front of the real services and store files: an export
// restored through the API into a fresh controller, the answers of a refused document, the
// history's list and diff and a restore from it, and the import in each of its body forms.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "httpapi/router/requests.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/bulkimport/rows.h"
#include "usecase/history/recorder.h"

namespace router {
namespace {

// One controller behind its router, with the clock moved on before every request so that each
// change gets ids of its own.
class Panel {
 public:
  Panel() : handler_(New(testsupport::AllServices(env, host, clock, notices)).handler) {}

  net::Response Call(const std::string& method, const std::string& target, std::string body = "",
                     std::string content_type = "") {
    clock->Set(clock->Now().Add(std::chrono::milliseconds(1)));
    net::Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = target.substr(target.find('?') + 1);
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.ctx = base::Context::Background();
    return handler_(r);
  }

  void CreateNode(const std::string& code, const std::string& subnet) {
    net::Response r = Call("POST", "/api/v1/nodes",
                           R"({"code":")" + code +
                               R"(","display_name":"N","host":"vpn.example",)"
                               R"("password":"pw-)" +
                               code + R"(","route":{"remote_subnet":")" + subnet + R"("}})");
    ASSERT_EQ(r.status, 202) << r.body;
  }

  testsupport::StoreEnv env;
  std::shared_ptr<base::FixedClock> clock = testsupport::TestClock();
  std::shared_ptr<testsupport::FakeHost> host = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<testsupport::RecordingNotices> notices =
      std::make_shared<testsupport::RecordingNotices>();

 private:
  net::Handler handler_;
};

base::json::Value parse(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : base::json::Value();
}

std::string codeOf(const net::Response& r) {
  const base::json::Value v = parse(r);
  const base::json::Value* error = v.Find("error");
  return error ? error->Find("code")->Text() : "";
}

// The export's data with more members: a restore body.
std::string restoreBody(const net::Response& exported, const std::string& more) {
  base::json::Writer w;
  w.Value(*parse(exported).Find("data"));
  std::string body = w.Take();
  body.insert(body.size() - 1, "," + more);
  return body;
}

TEST(RecoveryRoutesTest, AnExportRestoredIntoAFreshControllerThroughTheAPI) {
  Panel source;
  source.CreateNode("office", "10.20.0.0/24");
  source.CreateNode("branch", "10.30.0.0/24");
  net::Response exported = source.Call("GET", "/api/v1/system/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers.Get("Cache-Control"), "no-store");
  const base::json::Value data = *parse(exported).Find("data");
  EXPECT_EQ(data.Find("document")->Find("installation_id")->Text(), "test-installation");
  EXPECT_EQ(data.Find("hash")->Text().size(), 64u);
  EXPECT_EQ(data.Find("signature"), nullptr) << "no signing key, no signature";
  EXPECT_NE(exported.body.find("pw-office"), std::string::npos);

  Panel fresh;
  net::Response plan = fresh.Call("POST", "/api/v1/system/actions/restore",
                                  restoreBody(exported, R"("dry_run":true)"));
  ASSERT_EQ(plan.status, 200) << plan.body;
  const base::json::Value planned = *parse(plan).Find("data");
  EXPECT_TRUE(planned.Find("dry_run")->AsBool());
  EXPECT_EQ(planned.Find("plan")->Find("nodes")->Find("add")->Items().size(), 2u);
  EXPECT_TRUE(fresh.notices->Snapshots().empty());

  net::Response done = fresh.Call("POST", "/api/v1/system/actions/restore",
                                  restoreBody(exported, R"("mode":"merge")"));
  ASSERT_EQ(done.status, 202) << done.body;
  const base::json::Value restored = *parse(done).Find("data");
  EXPECT_EQ(restored.Find("jobs")->Items().size(), 2u);
  EXPECT_EQ(restored.Find("jobs")->Items()[0].Find("job_type")->Text(), "node.create");
  EXPECT_EQ(fresh.notices->Snapshots(), std::vector<std::string>{"system.restore"});
  net::Response again = fresh.Call("POST", "/api/v1/system/actions/restore",
                                   restoreBody(exported, R"("dry_run":false)"));
  EXPECT_EQ(again.status, 200) << "nothing left to do";
}

TEST(RecoveryRoutesTest, RefusalsAndTheirAnswers) {
  Panel p;
  p.CreateNode("office", "10.20.0.0/24");
  net::Response exported = p.Call("GET", "/api/v1/system/export");
  std::string tampered = restoreBody(exported, R"("dry_run":true)");
  tampered.replace(tampered.find("vpn.example"), 3, "evl");
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  } cases[] = {
      {"a tampered document", tampered, 400, "invalid_document"},
      {"a document and a history id", restoreBody(exported, R"("history_id":"hist_1")"), 400,
       "invalid_request"},
      {"neither", R"({"dry_run":true})", 400, "invalid_request"},
      {"another mode", restoreBody(exported, R"("mode":"overwrite")"), 400, "invalid_request"},
      {"an unknown key", restoreBody(exported, R"("colour":"red")"), 400, "invalid_request"},
      {"a history entry not kept", R"({"history_id":"hist_1"})", 404, "history_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response r = p.Call("POST", "/api/v1/system/actions/restore", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code);
  }
  net::Response r = p.Call("POST", "/api/v1/system/actions/restore", tampered);
  const base::json::Value answer = parse(r);
  const base::json::Value* error = answer.Find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Find("message")->Text(),
            "document refused: 1 problem: hash does not match the document");
  EXPECT_EQ(error->Find("problems")->Items().size(), 1u);
}

TEST(RecoveryRoutesTest, TheHistoryListsDiffsAndRestores) {
  Panel p;
  usecase::history::HistoryRecorder recorder(p.env.store, p.clock, "test-installation",
                                             std::make_shared<base::Logger>());
  p.CreateNode("office", "10.20.0.0/24");
  auto first = recorder.Record(base::Context::Background(), "node.create");
  ASSERT_TRUE(first && *first);
  p.CreateNode("branch", "10.30.0.0/24");
  p.clock->Set(p.clock->Now().Add(std::chrono::milliseconds(1)));
  ASSERT_TRUE(recorder.Record(base::Context::Background(), "node.create"));

  net::Response list = p.Call("GET", "/api/v1/system/history");
  ASSERT_EQ(list.status, 200);
  const base::json::Value listed = parse(list);
  const auto& entries = listed.Find("data")->Items();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Find("id")->Text(), (*first)->ID);
  EXPECT_EQ(entries[1].Find("action")->Text(), "node.create");
  EXPECT_EQ(list.body.find("pw-office"), std::string::npos);

  net::Response diff = p.Call("GET", "/api/v1/system/history/" + (*first)->ID + "/diff");
  ASSERT_EQ(diff.status, 200) << diff.body;
  const std::string text = parse(diff).Find("data")->Find("diff")->Text();
  EXPECT_NE(text.find("+++ current\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@@ nodes/sstp_branch @@"), std::string::npos) << text;
  EXPECT_EQ(diff.body.find("pw-"), std::string::npos) << "the secrets are masked";
  EXPECT_EQ(p.Call("GET", "/api/v1/system/history/hist_0/diff").status, 404);

  net::Response plan =
      p.Call("POST", "/api/v1/system/actions/restore",
             R"({"history_id":")" + (*first)->ID + R"(","mode":"replace","dry_run":true})");
  ASSERT_EQ(plan.status, 200) << plan.body;
  const base::json::Value data = *parse(plan).Find("data");
  EXPECT_EQ(data.Find("hash")->Text(), (*first)->Hash);
  EXPECT_EQ(data.Find("plan")->Find("nodes")->Find("remove")->Items()[0].Text(), "sstp_branch");
  EXPECT_FALSE(data.Find("signature_checked")->AsBool());
}

TEST(NodeImportRouteTest, EachBodyFormReportsItsRows) {
  Panel p;
  const std::string csv =
      "code,display_name,host,route.remote_subnet\n"
      "office,Office,vpn.example,10.20.0.0/24\n"
      "bad,Bad,two words,\n";
  struct Case {
    std::string name, target, body, content_type;
    int status;
    std::int64_t created, invalid;
  } cases[] = {
      {"CSV, a dry run by default", "/api/v1/nodes/actions/import", csv, "text/csv", 200, 0, 1},
      {"a JSON list", "/api/v1/nodes/actions/import",
       R"([{"code":"a","display_name":"A","host":"h"},{"code":"b","colour":"red"}])", "", 200, 0,
       1},
      {"an object with CSV", "/api/v1/nodes/actions/import",
       R"({"csv":")" + base::ReplaceAll(csv, "\n", "\\n") + R"("})", "application/json", 200, 0, 1},
      {"CSV for real", "/api/v1/nodes/actions/import?dry_run=false", csv, "text/csv; charset=utf-8",
       202, 1, 1},
      {"an object with rows, for real", "/api/v1/nodes/actions/import",
       R"({"rows":[{"code":"depot","display_name":"D","host":"h"}],"dry_run":false})", "", 202, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response r = p.Call("POST", c.target, c.body, c.content_type);
    ASSERT_EQ(r.status, c.status) << r.body;
    const base::json::Value data = *parse(r).Find("data");
    EXPECT_EQ(data.Find("created")->Text(), std::to_string(c.created));
    EXPECT_EQ(data.Find("invalid")->Text(), std::to_string(c.invalid));
  }
  net::Response list =
      p.Call("POST", "/api/v1/nodes/actions/import",
             R"([{"code":"a","display_name":"A","host":"h"},{"code":"b","colour":"red"}])");
  const base::json::Value reported = parse(list);
  const auto& rows = reported.Find("data")->Find("report")->Items();
  EXPECT_EQ(rows[1].Find("errors")->Items()[0].Text(), "json: unknown field \"colour\"");
  EXPECT_EQ(rows[1].Find("line"), nullptr);

  for (auto [body, type] : std::vector<std::pair<std::string, std::string>>{
           {R"({"csv":"x","rows":[]})", ""}, {"{}", ""}, {csv, "text/csv"}}) {
    std::string target = "/api/v1/nodes/actions/import";
    if (type == "text/csv") target += "?dry_run=perhaps";
    EXPECT_EQ(codeOf(p.Call("POST", target, body, type)), "invalid_request") << body;
  }
  net::Response broken =
      p.Call("POST", "/api/v1/nodes/actions/import", "code;display_name;host\n", "text/csv");
  ASSERT_EQ(broken.status, 200);
  EXPECT_NE(broken.body.find(R"("errors":["line 1: fields must be separated by \",\")"),
            std::string::npos)
      << broken.body;
}

// The CSV header's vocabulary is the create request's keys, nested ones dotted: read off the
// request's own field tables, so that a key added there is a column too.
TEST(NodeImportRouteTest, TheColumnsAreTheCreateRequestKeys) {
  std::vector<std::string> keys;
  std::function<void(const base::json::Value&, const std::string&)> walk =
      [&](const base::json::Value& schema, const std::string& prefix) {
        for (const auto& [key, member] : schema.Find("properties")->Members()) {
          if (member.Find("properties") != nullptr) {
            walk(member, prefix + key + ".");
          } else {
            keys.push_back(prefix + key);
          }
        }
      };
  walk(*base::json::Parse(base::json::SchemaOf<createNodeRequest>()), "");
  std::vector<std::string> columns(usecase::bulkimport::CsvColumns().begin(),
                                   usecase::bulkimport::CsvColumns().end());
  std::sort(keys.begin(), keys.end());
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(columns, keys);
}

}  // namespace
}  // namespace router
