// A host rebuilt from its export: both programs of one host, nodes and a port forward made
// through the API, the export restored into a second controller and its jobs carried out on that
// controller's agent; the history that each change leaves; the body limits of the uploads.
#include <gtest/gtest.h>

#include "programs.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> idsAt(const base::json::Value& doc, const char* list, const char* inner) {
  std::vector<std::string> ids;
  for (const auto& item : doc.Find(list)->Items()) {
    const base::json::Value* record = inner ? item.Find(inner) : &item;
    ids.push_back(record->Find("id")->Text());
  }
  return ids;
}

TEST(RecoveryRoadTest, AHostIsRebuiltFromItsExport) {
  Programs old_host("recovery-old"), new_host("recovery-new");
  std::string why;
  ASSERT_TRUE(old_host.Start(why)) << why;
  ASSERT_TRUE(new_host.Start(why)) << why;
  for (const auto& [code, subnet] :
       {std::pair{"office", "10.20.0.0/24"}, {"branch", "10.30.0.0/24"}}) {
    net::Response r = old_host.Call(
        "POST", "/api/v1/nodes",
        std::string(R"({"code":")") + code + R"(","display_name":"N","host":"vpn.example",)" +
            R"("password":"pw","route":{"remote_subnet":")" + subnet + R"("}})");
    ASSERT_EQ(r.status, 202) << r.body;
  }
  net::Response rule = old_host.Call(
      "POST", "/api/v1/nat/rules",
      R"({"node_id":"sstp_office","name":"web","external_ip":"203.0.113.5","external_port":8080,)"
      R"("destination_ip":"10.20.0.5","destination_port":80,"enabled":true})");
  ASSERT_EQ(rule.status, 202) << rule.body;

  // The export is answered here: the test's client is on this host.
  net::Response exported = old_host.Call("GET", "/api/v1/system/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const base::json::Value data = *Programs::Json(exported).Find("data");
  base::json::Writer w;
  w.Value(data);
  std::string body = w.Take();
  body.insert(body.size() - 1, R"(,"mode":"replace")");

  net::Response restored = new_host.Call("POST", "/api/v1/system/actions/restore", body);
  ASSERT_EQ(restored.status, 202) << restored.body;
  const base::json::Value outcome = *Programs::Json(restored).Find("data");
  ASSERT_EQ(outcome.Find("jobs")->Items().size(), 3u);  // two creates and a NAT apply
  for (const auto& job : outcome.Find("jobs")->Items()) {
    base::json::Value done = new_host.WaitJob(job.Find("job_id")->Text());
    EXPECT_EQ(Programs::Field(done, {"status"}), "succeeded")
        << job.Find("job_type")->Text() << " " << Programs::Field(done, {"error_message"});
  }
  net::Response again = new_host.Call("GET", "/api/v1/system/export");
  const base::json::Value rebuilt = *Programs::Json(again).Find("data")->Find("document");
  const base::json::Value& source = *data.Find("document");
  EXPECT_EQ(idsAt(rebuilt, "nodes", "node"), idsAt(source, "nodes", "node"));
  EXPECT_EQ(idsAt(rebuilt, "nat_rules", nullptr), idsAt(source, "nat_rules", nullptr));

  // Each change leaves its history entry, taken in the background.
  std::string newest;
  for (int i = 0; i < 200 && newest != "system.restore"; ++i) {
    const base::json::Value list = Programs::Json(new_host.Call("GET", "/api/v1/system/history"));
    const auto& items = list.Find("data")->Items();
    if (!items.empty()) newest = items.front().Find("action")->Text();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(newest, "system.restore");

  // Bodies: 1 MiB for most routes, 10 MiB for the uploads.
  const std::string two_mib(2 << 20, ' ');
  EXPECT_EQ(new_host.Call("POST", "/api/v1/nodes", "{}" + two_mib).status, 413);
  EXPECT_EQ(new_host.Call("POST", "/api/v1/system/actions/restore", "{}" + two_mib).status, 400);
  EXPECT_EQ(
      new_host.Call("POST", "/api/v1/system/actions/restore", std::string((10 << 20) + 1, ' '))
          .status,
      413);
}

}  // namespace
}  // namespace e2e
