// The node routes in front of the real node commands and a real store file, called without a
// socket: what a hostile or careless client sends is refused with 400 "invalid_request" naming
// the field, and nothing reaches the store.
#include "httpapi/router/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "base/json.h"
#include "base/time.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/monitor_policy_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/node_route_repository.h"
#include "storage/kvstore/node_runtime_state_repository.h"
#include "storage/kvstore/node_service_repository.h"
#include "usecase/node/command_service.h"

namespace router {
namespace {

namespace fs = std::filesystem;

class NodeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "routes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = kvstore::DB::Open(base::Context::Background(), DBPath());
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    Dependencies deps;
    deps.NodeCommand = std::make_shared<usecase::node::CommandService>(
        std::make_shared<kvstore::NodeRepository>(*db_),
        std::make_shared<kvstore::NodeServiceRepository>(*db_),
        std::make_shared<kvstore::NodeRouteRepository>(*db_),
        std::make_shared<kvstore::NodeRuntimeStateRepository>(*db_),
        std::make_shared<kvstore::MonitorPolicyRepository>(*db_),
        std::make_shared<kvstore::NATRuleRepository>(*db_),
        std::make_shared<kvstore::JobRepository>(*db_),
        std::make_shared<kvstore::AuditLogRepository>(*db_),
        std::make_shared<base::FixedClock>(base::Time::FromUnixNano(1718000000123456789)));
    handler_ = New(std::move(deps));
  }
  void TearDown() override {
    (void)db_->Close();
    fs::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "panel.db").string(); }

  net::Response Call(const std::string& method, const std::string& path, std::string body) {
    net::Request r;
    r.method = method;
    r.target = r.path = path;
    r.body = std::move(body);
    r.ctx = base::Context::Background();
    return handler_(r);
  }

  // The error envelope's code and message.
  static std::pair<std::string, std::string> Error(const net::Response& r) {
    auto v = base::json::Parse(r.body);
    if (!v || v->Find("error") == nullptr) return {"<no error>", r.body};
    return {v->Find("error")->Find("code")->Text(), v->Find("error")->Find("message")->Text()};
  }

  fs::path dir_;
  std::unique_ptr<kvstore::DB> db_;
  net::Handler handler_;
};

constexpr char kOffice[] =
    R"({"code":"office","display_name":"Office","host":"vpn.example.net",)"
    R"("route":{"remote_subnet":"10.10.0.0/24","remote_gateway":"10.10.0.1"}})";

// The request that once grew the store file without end: a code of about 4,100 characters
// with a node already stored. It is refused before the store is touched.
TEST_F(NodeRoutesTest, OversizedCodeIsRefusedAndTheStoreDoesNotGrow) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  const auto before = fs::file_size(DBPath());
  const std::string body =
      R"({"code":")" + std::string(4100, 'a') + R"(","display_name":"X","host":"vpn.example.net"})";
  net::Response r = Call("POST", "/api/v1/nodes", body);
  EXPECT_EQ(r.status, 400) << r.body;
  auto [code, message] = Error(r);
  EXPECT_EQ(code, "invalid_request");
  EXPECT_TRUE(message.starts_with("code ")) << message;
  EXPECT_EQ(fs::file_size(DBPath()), before);
}

// Every refusal answers 400 "invalid_request" with a message that begins with the field.
TEST_F(NodeRoutesTest, FieldRefusalsAnswerInvalidRequest) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  auto big = [](size_t n) { return std::string(n, 'x'); };
  struct Case {
    std::string field;   // first word of the message
    std::string create;  // members added to a valid create body
    std::string update;  // members of a PATCH body besides the version ("" = no PATCH case)
  } cases[] = {
      {"code", R"("code":"../../etc/x")", R"("code":"../../etc/x")"},
      {"code", R"j("code":"a;b$(id)")j", R"j("code":"a;b$(id)")j"},
      {"code", R"("code":"офис")", R"("code":"офис")"},
      {"code", R"("code":"a\u0000b")", R"("code":"a\u0000b")"},
      {"code", R"("code":"a\u0001")", R"("code":"a\u0001")"},
      {"display_name", R"("display_name":")" + big(1 << 20) + "\"",
       R"("display_name":")" + big(201) + "\""},
      {"description", R"("description":")" + big(1001) + "\"",
       R"("description":")" + big(1001) + "\""},
      {"host", R"("host":")" + big(100000) + "\"", R"("host":")" + big(254) + "\""},
      {"host", R"("host":"-oX")", R"("host":"-oX")"},
      {"host", R"("host":"-")", R"("host":"")"},
      {"host", R"("host":"vpn\nExecStartPre=/bin/sh")", R"("host":"a b")"},
      {"username", R"("username":"-x")", R"("username":"--password")"},
      {"username", R"("username":")" + big(256) + "\"", R"("username":")" + big(256) + "\""},
      {"password", R"("password":")" + big(256) + "\"", R"("password":"a\tb")"},
      {"remote_subnet", R"("route":{"remote_subnet":"10.0.0.0"})",
       R"("route":{"remote_subnet":"any"})"},
      {"remote_gateway", R"("route":{"remote_subnet":"10.9.0.0/24","remote_gateway":"fd00::1"})",
       R"("route":{"remote_gateway":"fd00::1"})"},
      {"route_apply_mode", R"("route":{"route_apply_mode":")" + big(65) + "\"}", ""},
  };
  const auto before = fs::file_size(DBPath());
  for (const auto& c : cases) {
    // A valid body around the case's own member(s).
    std::string create = "{" + c.create;
    for (std::string member :
         {R"("code":"fresh")", R"("display_name":"Fresh")", R"("host":"vpn.example.net")"}) {
      if (c.create.find(member.substr(0, member.find(':'))) == std::string::npos) {
        create += "," + member;
      }
    }
    create += "}";
    net::Response r = Call("POST", "/api/v1/nodes", create);
    EXPECT_EQ(r.status, 400) << c.field << ": " << r.body.substr(0, 200);
    auto [code, message] = Error(r);
    EXPECT_EQ(code, "invalid_request") << c.field;
    EXPECT_TRUE(message.starts_with(c.field + " ")) << c.field << ": " << message;
    if (c.update.empty()) continue;
    r = Call("PATCH", "/api/v1/nodes/sstp_office", R"({"version":1,)" + c.update + "}");
    EXPECT_EQ(r.status, 400) << c.field << ": " << r.body.substr(0, 200);
    std::tie(code, message) = Error(r);
    EXPECT_EQ(code, "invalid_request") << c.field;
    EXPECT_TRUE(message.starts_with(c.field + " ")) << c.field << ": " << message;
  }
  EXPECT_EQ(fs::file_size(DBPath()), before);
  // The stored node is still at its first version: no refused change reached it.
  net::Response r = Call("PATCH", "/api/v1/nodes/sstp_office", R"({"version":1})");
  EXPECT_EQ(r.status, 202) << r.body;
}

}  // namespace
}  // namespace router
