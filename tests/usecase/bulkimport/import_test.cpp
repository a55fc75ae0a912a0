// Bulk import: a CSV file's columns and cells into node create requests, the file problems that
// keep it from being read, and 1,000 rows against a real store, checked first and created in one
// transaction with a job each, the invalid ones reported with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "domain/values.h"
#include "support/store_env.h"
#include "usecase/bulkimport/import_service.h"
#include "usecase/bulkimport/rows.h"
#include "usecase/node/command_service.h"

namespace usecase::bulkimport {
namespace {

TEST(CsvRowsTest, EachColumnFillsItsField) {
  ImportRows rows = RowsFromCsv(
      " code ,display_name,host,sstp_port,route.remote_subnet,route.remote_gateway,"
      "route.route_apply_mode,monitor.enabled,monitor.base_interval_sec,"
      "monitor.max_restart_attempts,monitor.dns_check_enabled,monitor.tcp_check_enabled,"
      "monitor.route_check_enabled,username,password,description\n"
      "office,Office,vpn.example,4443,10.20.0.0/24,10.20.0.1,agent_live,yes,120,5,TRUE,0,no,"
      "ops,\"p,w\",\"Main \"\"HQ\"\"\"\n");
  ASSERT_TRUE(rows.errors.empty()) << rows.errors.front();
  ASSERT_EQ(rows.rows.size(), 1u);
  const ImportRow& row = rows.rows[0];
  EXPECT_TRUE(row.errors.empty()) << row.errors.front();
  EXPECT_EQ(row.row, 1);
  EXPECT_EQ(row.line, 2);
  const node::CreateInput& in = row.input;
  EXPECT_EQ(in.Code, "office");
  EXPECT_EQ(in.DisplayName, "Office");
  EXPECT_EQ(in.Host, "vpn.example");
  EXPECT_EQ(in.SSTPPort, 4443);
  EXPECT_EQ(in.Username, "ops");
  EXPECT_EQ(in.Password, "p,w");
  EXPECT_EQ(in.Description, "Main \"HQ\"");
  EXPECT_EQ(in.Route.RemoteSubnet, "10.20.0.0/24");
  EXPECT_EQ(in.Route.RemoteGateway, "10.20.0.1");
  EXPECT_EQ(in.Route.RouteApplyMode, "agent_live");
  EXPECT_TRUE(in.Monitor.Enabled);
  EXPECT_EQ(in.Monitor.BaseIntervalSec, 120);
  EXPECT_EQ(in.Monitor.MaxRestartAttempts, 5);
  EXPECT_TRUE(in.Monitor.DNSCheckEnabled);
  EXPECT_FALSE(in.Monitor.TCPCheckEnabled);
  EXPECT_FALSE(in.Monitor.RouteCheckEnabled);
}

TEST(CsvRowsTest, AFileThatCannotBeReadIsReportedNotRead) {
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"a required column missing", "code,display_name\na,A\n", "missing column: host"},
      {"semicolons", "code;display_name;host\na;A;h\n",
       "line 1: fields must be separated by \",\", and the header holds \";\""},
      {"tabs", "code\tdisplay_name\thost\n",
       "line 1: fields must be separated by \",\", and the header holds tabs"},
      {"an unknown column", "code,display_name,host,colour\n",
       "line 1: unknown column \"colour\" (the columns are code, display_name, host"},
      {"a column twice", "code,display_name,host,code\n", "line 1: column code is given twice"},
      {"a header that is not UTF-8", "code,\xff\n", "line 1: not UTF-8 text"},
      {"an open quote", "code,display_name,host\n\"a,A,h\n",
       "line 2: a quoted field is not closed"},
      {"nothing", "", "the file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportRows rows = RowsFromCsv(c.text);
    EXPECT_TRUE(rows.rows.empty());
    ASSERT_FALSE(rows.errors.empty());
    EXPECT_TRUE(rows.errors.front().starts_with(c.error)) << rows.errors.front();
  }
  std::string many = "code,display_name,host\n";
  for (size_t i = 0; i <= kMaxRows; ++i) many += "n" + std::to_string(i) + ",N,h\n";
  ImportRows rows = RowsFromCsv(many);
  ASSERT_EQ(rows.errors.size(), 1u);
  EXPECT_NE(rows.errors[0].find("more than 5000 rows"), std::string::npos) << rows.errors[0];
}

TEST(CsvRowsTest, ARowThatCannotBeReadSpoilsOnlyItself) {
  ImportRows rows = RowsFromCsv(
      "code,display_name,host,sstp_port,monitor.enabled\n"
      "a,A,h,443,true\n"
      "b,B,h,many,maybe\n"
      "c,C\n"
      "d,D,\xc3\x28,1,0\n");
  ASSERT_TRUE(rows.errors.empty());
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_TRUE(rows.rows[0].errors.empty());
  EXPECT_EQ(rows.rows[1].errors,
            (std::vector<std::string>{"sstp_port must be a whole number",
                                      "monitor.enabled must be true or false"}));
  EXPECT_EQ(rows.rows[2].errors,
            std::vector<std::string>{"line 4: 2 fields where the header has 5"});
  EXPECT_EQ(rows.rows[3].errors, std::vector<std::string>{"line 5: not UTF-8 text"});
}

// 1,000 rows, three of them bad in different ways: a host of two words, a code another row has,
// a subnet a stored node holds.
class ThousandRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node::CreateInput held;
    held.Code = "stored";
    held.DisplayName = "Stored";
    held.Host = "vpn.stored.example";
    held.Route.RemoteSubnet = "10.3.30.0/24";
    ASSERT_TRUE(node::CommandService(env_.store, clock_).Create(ctx_, held));
    csv_ = "code,display_name,host,password,route.remote_subnet,monitor.enabled\n";
    for (int i = 0; i < 1000; ++i) {
      std::string code = "site-" + std::to_string(i);
      std::string host = "vpn" + std::to_string(i) + ".example";
      if (i == 10) host = "two words";
      if (i == 20) code = "site-1";
      const std::string subnet =
          "10." + std::to_string(i / 10) + "." + std::to_string(i % 10 * 10) + ".0/24";
      csv_ += code + ",Site " + std::to_string(i) + "," + host + ",pw" + std::to_string(i) + "," +
              subnet + ",true\n";
    }
    clock_->Set(clock_->Now().Add(std::chrono::seconds(1)));
  }

  ImportReport Import(bool dry_run) {
    ImportRows rows = RowsFromCsv(csv_);
    EXPECT_TRUE(rows.errors.empty());
    auto report = service_.Import(ctx_, std::move(rows.rows), std::move(rows.errors), dry_run);
    EXPECT_TRUE(report) << report.error().Text();
    return report ? *report : ImportReport{};
  }

  static const RowReport& RowOf(const ImportReport& r, std::int64_t n) { return r.report[n - 1]; }

  base::ContextPtr ctx_ = base::Context::Background();
  testsupport::StoreEnv env_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  NodeImportService service_{env_.store, clock_};
  std::string csv_;
};

TEST_F(ThousandRowsTest, ADryRunReportsEveryRowAndWritesNothing) {
  const auto before = env_.Dump();
  ImportReport r = Import(true);
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(r.rows, 1000);
  EXPECT_EQ(r.valid, 997);
  EXPECT_EQ(r.invalid, 3);
  EXPECT_EQ(r.created, 0);
  ASSERT_EQ(r.report.size(), 1000u);
  EXPECT_EQ(RowOf(r, 1).status, kRowValid);
  EXPECT_EQ(RowOf(r, 1).node_id, "sstp_site0");
  EXPECT_EQ(RowOf(r, 1).code, "site_0");
  EXPECT_EQ(RowOf(r, 11).status, kRowInvalid);
  EXPECT_EQ(RowOf(r, 11).line, 12);
  EXPECT_TRUE(RowOf(r, 11).errors.front().starts_with("host must be one word"))
      << RowOf(r, 11).errors.front();
  EXPECT_EQ(RowOf(r, 21).errors, std::vector<std::string>{"node id sstp_site1 is taken by row 2"});
  EXPECT_EQ(
      RowOf(r, 34).errors,
      std::vector<std::string>{"remote_subnet 10.3.30.0/24 is taken by stored node sstp_stored"});
  EXPECT_EQ(env_.Dump(), before);
}

TEST_F(ThousandRowsTest, CreatesTheValidRowsWithAJobEachInOneTransaction) {
  ImportReport r = Import(false);
  EXPECT_FALSE(r.dry_run);
  EXPECT_EQ(r.created, 997);
  EXPECT_EQ(r.invalid, 3);
  EXPECT_EQ(*env_.nodes->Count(ctx_), 998);
  auto jobs = env_.jobs->ListWithStatus(ctx_, domain::kJobPending);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 998u);  // the stored node's own create, and one per row
  std::set<std::string> ids;
  for (const domain::Job& j : *jobs) ids.insert(j.ID);
  EXPECT_EQ(ids.size(), jobs->size()) << "each node's job has an id of its own";
  const RowReport& first = RowOf(r, 1);
  EXPECT_EQ(first.status, kRowCreated);
  EXPECT_FALSE(first.job_id.empty());
  auto node = env_.aggregates->Load(ctx_, "sstp_site0");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node.Password, "pw0");
  EXPECT_EQ(node->route->RemoteSubnet, "10.0.0.0/24");
  EXPECT_TRUE(node->monitor->Enabled);
  EXPECT_EQ(node->runtime->EffectiveStatus, domain::kStatusPendingApply);
  auto audit = env_.audits->List(ctx_);
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::count_if(
                audit->begin(), audit->end(),
                [](const domain::AuditLog& a) { return a.Reason == "bulk import of 1000 rows"; }),
            997);
  // The same file again: every row's node is there now.
  ImportReport again = Import(false);
  EXPECT_EQ(again.created, 0);
  EXPECT_EQ(again.invalid, 1000);
  EXPECT_EQ(RowOf(again, 1).errors,
            std::vector<std::string>{"node id sstp_site0 is taken by stored node sstp_site0"});
}

}  // namespace
}  // namespace usecase::bulkimport
