// The node routes in front of the real node commands and a real store file, called without a
// socket: what a hostile or careless client sends is refused with 400 "invalid_request" naming
// the field, and nothing reaches the store; with the agent down, the reads answer from the store
// and say so.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/api.h"
#include "support/store_env.h"

namespace router {
namespace {

namespace fs = std::filesystem;

class NodeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = New(testsupport::AllServices(env_, host_, clock_, nullptr)).handler;
  }

  std::string DBPath() const { return env_.Path(); }

  net::Response Call(const std::string& method, const std::string& path, std::string body = "",
                     const std::string& if_none_match = "") {
    net::Request r;
    if (!if_none_match.empty()) r.headers.Set("If-None-Match", if_none_match);
    r.method = method;
    r.target = r.path = path;
    if (size_t q = path.find('?'); q != std::string::npos) {
      r.path = path.substr(0, q);
      r.query = path.substr(q + 1);
    }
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

  testsupport::StoreEnv env_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<base::FixedClock> clock_ =
      std::make_shared<base::FixedClock>(base::Time::FromUnixNano(1718000000123456789));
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
      // What the unit renderer or the host's tools would refuse only once the job runs.
      {"password", R"("password":";")", R"("password":";")"},
      {"sstp_port", R"("sstp_port":65536)", R"("sstp_port":-1)"},
      {"sstp_port", R"("sstp_port":2147483648)", R"("sstp_port":2147483648)"},
      {"remote_subnet", R"("route":{"remote_subnet":"10.143.0.7/24"})",
       R"("route":{"remote_subnet":"10.143.0.7/24"})"},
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

// A store write that fails halfway through a command answers as any store failure of that
// route did, and leaves nothing behind: the node list and the store's bytes are as before.
TEST_F(NodeRoutesTest, AFailedStoreWriteLeavesNothingBehind) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  struct Command {
    std::string method, path, body;
  } commands[] = {
      {"POST", "/api/v1/nodes",
       R"({"code":"lab","display_name":"Lab","host":"lab.example.net",)"
       R"("route":{"remote_subnet":"10.30.0.0/24"}})"},
      {"PATCH", "/api/v1/nodes/sstp_office", R"({"version":1,"code":"branch"})"},
  };
  for (const Command& c : commands) {
    const std::string list_before = Call("GET", "/api/v1/nodes", "").body;
    for (long k = 0;; ++k) {
      SCOPED_TRACE(c.method + " with write " + std::to_string(k) + " failing");
      const auto before = env_.Dump();
      env_.store->FailWriteAt(k);
      net::Response r = Call(c.method, c.path, c.body);
      env_.store->FailWriteAt(-1);
      if (r.status == 202) break;  // the command made fewer than k + 1 writes
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(Error(r), std::make_pair(std::string("invalid_request"),
                                         std::string("injected store failure")));
      EXPECT_EQ(env_.Dump(), before);
      EXPECT_EQ(Call("GET", "/api/v1/nodes", "").body, list_before);
      ASSERT_LT(k, 100);
    }
  }
}

// The change route's row knows only a missing node and a stale version: a rename onto a code
// that another node holds is one more refused change, 400 "invalid_request".
TEST_F(NodeRoutesTest, ARenameOntoATakenCodeIsAnInvalidRequest) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  ASSERT_EQ(Call("POST", "/api/v1/nodes",
                 R"({"code":"depot","display_name":"Depot","host":"vpn.example.net"})")
                .status,
            202);
  net::Response r = Call("PATCH", "/api/v1/nodes/sstp_depot", R"({"version":1,"code":"office"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Error(r),
            (std::pair<std::string, std::string>{"invalid_request", "node already exists"}));
}

// The reads that join the store with the agent answer from the store alone when the agent is
// down, and say so in their meta; with the agent up, the meta is the request id alone.
TEST_F(NodeRoutesTest, ReadsSayInTheirMetaWhenTheAgentsPartIsMissing) {
  net::Response created = Call("POST", "/api/v1/nodes", kOffice);
  ASSERT_EQ(created.status, 202) << created.body;
  net::Response listed = Call("GET", "/api/v1/nodes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto list = base::json::Parse(listed.body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Find("data")->Items().size(), 1u) << listed.body;
  const std::string id = list->Find("data")->Items()[0].Find("id")->Text();

  for (bool down : {true, false}) {
    host_->SetDown(down);
    for (const std::string& path : std::vector<std::string>{
             "/api/v1/nodes", "/api/v1/nodes/" + id, "/api/v1/nat/rules", "/api/v1/dashboard"}) {
      SCOPED_TRACE(path + (down ? " (agent down)" : " (agent up)"));
      net::Response r = Call("GET", path);
      ASSERT_EQ(r.status, 200) << r.body;
      auto v = base::json::Parse(r.body);
      ASSERT_TRUE(v);
      const base::json::Value* agent = v->Find("meta")->Find("agent");
      if (down) {
        ASSERT_NE(agent, nullptr) << r.body;
        EXPECT_EQ(agent->Text(), "unavailable");
      } else {
        EXPECT_EQ(agent, nullptr) << r.body;
      }
    }
  }
}

// A page of the list says how many rows there are, how many match and where the next page
// starts; the whole list keeps its answer; a bad parameter is refused by name.
TEST_F(NodeRoutesTest, AListPageCarriesItsCountsAndBadParametersAreNamed) {
  for (const char* code : {"alpha", "beta", "gamma"}) {
    std::string body = R"({"code":")" + std::string(code) + R"(","display_name":")" + code +
                       R"(","host":"vpn.example.net"})";
    ASSERT_EQ(Call("POST", "/api/v1/nodes", body).status, 202);
  }
  auto page = [&](const std::string& query) {
    net::Response r = Call("GET", "/api/v1/nodes?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = base::json::Parse(r.body);
    return v ? *v : base::json::Value();
  };
  base::json::Value first = page("sort=-code&limit=2");
  ASSERT_EQ(first.Find("data")->Items().size(), 2u);
  EXPECT_EQ(first.Find("data")->Items()[0].Find("code")->Text(), "gamma");
  EXPECT_EQ(first.Find("meta")->Find("total")->Text(), "3");
  EXPECT_EQ(first.Find("meta")->Find("matched")->Text(), "3");
  const std::string cursor = first.Find("meta")->Find("next_cursor")->Text();
  ASSERT_FALSE(cursor.empty());
  base::json::Value second = page("sort=-code&limit=2&cursor=" + cursor);
  ASSERT_EQ(second.Find("data")->Items().size(), 1u);
  EXPECT_EQ(second.Find("data")->Items()[0].Find("code")->Text(), "alpha");
  EXPECT_TRUE(second.Find("meta")->Find("next_cursor")->IsNull());
  base::json::Value searched = page("q=AMM");
  EXPECT_EQ(searched.Find("meta")->Find("matched")->Text(), "1");
  EXPECT_EQ(page("").Find("meta")->Find("total"), nullptr);  // the whole list, as it was

  for (const char* bad : {"limit=0", "sort=password", "status=asleep", "cursor=xyz"}) {
    net::Response r = Call("GET", std::string("/api/v1/nodes?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    auto [code, message] = Error(r);
    EXPECT_EQ(code, "invalid_request");
    EXPECT_EQ(message.substr(0, message.find(':')),
              std::string(bad).substr(0, std::string(bad).find('=')));
  }
}

// The job list and the audit log page newest first, by status and type; without parameters they
// answer whole as before.
TEST_F(NodeRoutesTest, JobsAndAuditPageByStatusAndType) {
  for (const char* code : {"alpha", "beta", "gamma"}) {
    std::string body = R"({"code":")" + std::string(code) + R"(","display_name":")" + code +
                       R"(","host":"vpn.example.net"})";
    clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));  // a job id per create
    ASSERT_EQ(Call("POST", "/api/v1/nodes", body).status, 202);
  }
  auto list = [&](const std::string& target) {
    net::Response r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target << r.body;
    auto v = base::json::Parse(r.body);
    return v ? *v : base::json::Value();
  };
  for (const std::string path : {"/api/v1/jobs", "/api/v1/audit/logs"}) {
    SCOPED_TRACE(path);
    const std::vector<base::json::Value> all = list(path).Find("data")->Items();
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::string> walked;
    std::string cursor;
    for (int pages = 0; pages < 5; ++pages) {
      base::json::Value page =
          list(path + "?type=node.create&limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
      EXPECT_EQ(page.Find("meta")->Find("total")->Text(), "3");
      for (const auto& item : page.Find("data")->Items()) walked.push_back(item.Find("id")->Text());
      if (page.Find("meta")->Find("next_cursor")->IsNull()) break;
      cursor = page.Find("meta")->Find("next_cursor")->Text();
    }
    std::vector<std::string> ids;
    for (const auto& item : all) ids.push_back(item.Find("id")->Text());
    EXPECT_EQ(walked, ids);  // newest first, each once
    EXPECT_EQ(list(path + "?type=node.delete").Find("meta")->Find("matched")->Text(), "0");
  }
  EXPECT_EQ(list("/api/v1/jobs?status=pending,failed").Find("meta")->Find("matched")->Text(), "3");
  EXPECT_EQ(list("/api/v1/jobs?status=succeeded").Find("data")->Items().size(), 0u);
  for (const char* bad : {"/api/v1/jobs?status=done", "/api/v1/jobs?limit=5000",
                          "/api/v1/audit/logs?cursor=12", "/api/v1/audit/logs?status=pending"}) {
    net::Response r = Call("GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Error(r).first, "invalid_request") << bad;
  }
}

// A read carries a tag of its answer: the same answer revalidates for a 304 without a body, and
// a change anywhere in the answer gives a new tag.
TEST_F(NodeRoutesTest, ReadsRevalidateWithTheirEntityTag) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  auto get = [&](const std::string& target, const std::string& if_none_match) {
    return Call("GET", target, "", if_none_match);
  };
  for (const std::string target : {"/api/v1/nodes", "/api/v1/nodes?limit=1", "/api/v1/jobs"}) {
    SCOPED_TRACE(target);
    net::Response first = get(target, "");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.headers.Get("ETag");
    ASSERT_EQ(tag.size(), 18u) << tag;
    net::Response again = get(target, "\"0000000000000000\", W/" + tag);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.headers.Get("ETag"), tag);
    EXPECT_EQ(get(target, "\"0000000000000000\"").status, 200);
  }
  const std::string before = get("/api/v1/nodes", "").headers.Get("ETag");
  clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));
  ASSERT_EQ(Call("POST", "/api/v1/nodes",
                 R"({"code":"depot","display_name":"Depot","host":"d.example.net"})")
                .status,
            202);
  net::Response changed = get("/api/v1/nodes", before);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.Get("ETag"), before);
}

// Live records carry the moment they were read (updated_at, last seen), so two reads of an
// unchanged host differ in that stamp alone: the tag leaves it out, and a change on the host
// still gives a new tag.
TEST_F(NodeRoutesTest, LiveReadsRevalidateAcrossTheirReadTime) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  auto live = [&](const std::string& state) {
    host_->SetNodes(
        {testsupport::LiveNode("sstp_office", "sstpOffice.service", state, "10.10.0.0/24"),
         testsupport::LiveNode("sstp_depot", "sstpDepot.service", "active", "10.11.0.0/24")});
    domain::LiveNATRule rule;
    rule.ID = "live-1";
    rule.ExternalIP = "203.0.113.5";
    rule.ExternalPort = 8554;
    rule.Protocol = "tcp";
    rule.DestinationIP = "10.11.0.7";
    rule.DestinationPort = 554;
    host_->SetNATRules({rule});
  };
  live("active");
  auto get = [&](const std::string& target, const std::string& if_none_match) {
    return Call("GET", target, "", if_none_match);
  };
  for (const std::string target : {"/api/v1/nodes", "/api/v1/nodes?limit=1&q=off",
                                   "/api/v1/nodes/sstp_office", "/api/v1/nat/rules"}) {
    SCOPED_TRACE(target);
    live("active");
    // Past the second in which a page may take the last read's listing of the host.
    clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));
    net::Response first = get(target, "");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string stamp = clock_->Now().Format();
    EXPECT_NE(first.body.find(stamp), std::string::npos) << "no live record in " << first.body;
    clock_->Set(clock_->Now().Add(std::chrono::seconds(3)));
    net::Response later = get(target, first.headers.Get("ETag"));
    EXPECT_EQ(later.status, 304) << later.body;
    EXPECT_EQ(later.headers.Get("ETag"), first.headers.Get("ETag"));

    live(target.ends_with("rules") ? "active" : "inactive");
    if (target.ends_with("rules")) host_->SetNATRules({});
    clock_->Set(clock_->Now().Add(std::chrono::seconds(3)));
    net::Response changed = get(target, first.headers.Get("ETag"));
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.headers.Get("ETag"), first.headers.Get("ETag"));
  }
}

// A read that revalidates or pages within a second of another read takes that read's listing
// of the agent: its 304 asks the agent nothing. A plain read asks every time, and a revalidation
// after it sees what it saw, with the same tag; past the second a change on the host shows.
TEST_F(NodeRoutesTest, RevalidationsAndPagesTakeTheListingOfTheLastSecond) {
  ASSERT_EQ(Call("POST", "/api/v1/nodes", kOffice).status, 202);
  auto live = [&](const std::string& state) {
    host_->SetNodes(
        {testsupport::LiveNode("sstp_office", "sstpOffice.service", state, "10.10.0.0/24")});
  };
  auto get = [&](const std::string& target, const std::string& if_none_match) {
    return Call("GET", target, "", if_none_match);
  };
  live("active");
  const std::string list_tag = get("/api/v1/nodes", "").headers.Get("ETag");
  const std::string details_tag = get("/api/v1/nodes/sstp_office", "").headers.Get("ETag");
  const int asked = host_->NodeListings();
  ASSERT_EQ(asked, 2);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get("/api/v1/nodes", list_tag).status, 304);
    EXPECT_EQ(get("/api/v1/nodes/sstp_office", details_tag).status, 304);
    EXPECT_EQ(get("/api/v1/nodes?limit=1", "").status, 200);
  }
  EXPECT_EQ(host_->NodeListings(), asked);

  live("inactive");
  EXPECT_EQ(get("/api/v1/nodes", list_tag).status, 304) << "the listing of the last second";
  clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));
  net::Response changed = get("/api/v1/nodes", list_tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.Get("ETag"), list_tag);
  EXPECT_EQ(host_->NodeListings(), asked + 1);

  live("active");
  net::Response plain = get("/api/v1/nodes", "");
  EXPECT_EQ(host_->NodeListings(), asked + 2);
  EXPECT_EQ(plain.headers.Get("ETag"), list_tag) << "the same answer as at first";
  EXPECT_EQ(get("/api/v1/nodes", list_tag).status, 304);
  EXPECT_EQ(get("/api/v1/nodes", changed.headers.Get("ETag")).status, 200);
  EXPECT_EQ(host_->NodeListings(), asked + 2);
}

// One action on many nodes queues a job per known node in one go, reports the unknown ids, and
// says in the audit that it was a bulk action; a list of no ids or too many is refused.
TEST_F(NodeRoutesTest, BulkActionsQueueAJobPerKnownNode) {
  std::vector<std::string> ids;
  for (const char* code : {"alpha", "beta"}) {
    clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));
    ASSERT_EQ(Call("POST", "/api/v1/nodes",
                   R"({"code":")" + std::string(code) + R"(","display_name":")" + code +
                       R"(","host":"vpn.example.net"})")
                  .status,
              202);
  }
  auto listed = base::json::Parse(Call("GET", "/api/v1/nodes").body);
  ASSERT_TRUE(listed);
  for (const auto& n : listed->Find("data")->Items()) ids.push_back(n.Find("id")->Text());
  ASSERT_EQ(ids.size(), 2u);

  clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));
  net::Response r =
      Call("POST", "/api/v1/nodes/actions/restart",
           R"({"node_ids":[")" + ids[0] + R"(","ghost",")" + ids[1] + R"(",")" + ids[0] + R"("]})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto v = base::json::Parse(r.body);
  ASSERT_TRUE(v);
  const auto& jobs = v->Find("data")->Find("jobs")->Items();
  ASSERT_EQ(jobs.size(), 2u) << r.body;
  EXPECT_EQ(jobs[0].Find("node_id")->Text(), ids[0]);
  EXPECT_EQ(jobs[1].Find("node_id")->Text(), ids[1]);
  EXPECT_NE(jobs[0].Find("job_id")->Text(), jobs[1].Find("job_id")->Text());
  ASSERT_EQ(v->Find("data")->Find("not_found")->Items().size(), 1u);
  EXPECT_EQ(v->Find("data")->Find("not_found")->Items()[0].Text(), "ghost");

  auto restarts = base::json::Parse(Call("GET", "/api/v1/jobs?type=node.restart").body);
  ASSERT_TRUE(restarts);
  EXPECT_EQ(restarts->Find("meta")->Find("matched")->Text(), "2");
  auto audit = base::json::Parse(Call("GET", "/api/v1/audit/logs?type=node.restart").body);
  ASSERT_TRUE(audit);
  for (const auto& entry : audit->Find("data")->Items()) {
    EXPECT_NE(entry.Find("reason")->Text().find("bulk"), std::string::npos);
  }

  std::string many = R"({"node_ids":[)";
  for (int i = 0; i <= 1000; ++i) many += (i ? ",\"" : "\"") + ids[0] + "\"";
  many += "]}";
  for (const std::string& bad :
       {std::string(R"({"node_ids":[]})"), many, std::string(R"({"node_ids":"all"})")}) {
    net::Response refused = Call("POST", "/api/v1/nodes/actions/stop", bad);
    EXPECT_EQ(refused.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(Error(refused).first, "invalid_request");
  }
}

}  // namespace
}  // namespace router
