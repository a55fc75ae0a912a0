// A page of the node list: the parameters read or refused by name, the search and filter, the
// orders, walking a list page by page while rows come and go, and paging a kept list.
#include "usecase/node/list_page.h"

#include <gtest/gtest.h>

#include <set>

#include "usecase/node/kept_list.h"

namespace usecase::node {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

domain::NodeOverview row(std::string id, std::string code, std::string name, std::string status,
                         std::int64_t updated = 0) {
  domain::NodeOverview r;
  r.ID = std::move(id);
  r.Code = std::move(code);
  r.DisplayName = std::move(name);
  r.Host = r.Code + ".vpn.example.net";
  r.RemoteSubnet = "10.0.0.0/24";
  r.EffectiveStatus = std::move(status);
  r.UpdatedAt = base::Time::FromUnixNano(updated);
  return r;
}

std::vector<std::string> ids(const ListPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.rows) out.push_back(r.ID);
  return out;
}

ListQuery parsed(const Params& params) {
  auto q = ParseListQuery(params);
  EXPECT_TRUE(q) << q.error().Text();
  EXPECT_TRUE(q && q->has_value());
  return q && *q ? **q : ListQuery{};
}

TEST(ListPageTest, ParametersAreReadOrRefusedByName) {
  auto none = ParseListQuery({{"unrelated", "1"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());  // the whole list, as without parameters

  ListQuery q = parsed({{"q", " Office "},
                        {"status", "healthy,error"},
                        {"status", "stopped"},
                        {"sort", "-updated_at"},
                        {"limit", "25"}});
  EXPECT_EQ(q.q, "office");
  EXPECT_EQ(q.statuses, (std::vector<std::string>{"healthy", "error", "stopped"}));
  EXPECT_EQ(q.sort, "updated_at");
  EXPECT_TRUE(q.descending);
  EXPECT_EQ(q.limit, 25u);

  struct Case {
    Params params;
    std::string named;
  };
  for (const Case& c : std::vector<Case>{{{{"limit", "0"}}, "limit: "},
                                         {{{"limit", "1001"}}, "limit: "},
                                         {{{"limit", "ten"}}, "limit: "},
                                         {{{"limit", "-5"}}, "limit: "},
                                         {{{"sort", "password"}}, "sort: "},
                                         {{{"sort", "--code"}}, "sort: "},
                                         {{{"status", "healthy,sleepy"}}, "status: "},
                                         {{{"cursor", "zz"}}, "cursor: "},
                                         {{{"cursor", "6162"}}, "cursor: "}}) {
    auto got = ParseListQuery(c.params);
    ASSERT_FALSE(got) << c.params[0].first << "=" << c.params[0].second;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidListParameter));
    EXPECT_EQ(got.error().Text().rfind(c.named, 0), 0u) << got.error().Text();
  }
}

TEST(ListPageTest, SearchAndFilterCountWhatTheyMatch) {
  std::vector<domain::NodeOverview> rows = {
      row("sstp_a", "a", "Office Berlin", "healthy"), row("sstp_b", "b", "Depot", "error"),
      row("sstp_c", "c", "Berlin Lab", "error"), row("sstp_d", "d", "Home", "stopped")};
  rows[3].RemoteSubnet = "192.168.77.0/24";
  struct Case {
    Params params;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"q", "BERLIN"}}, {"sstp_c", "sstp_a"}},      // display name, any case
           {{{"q", "b.vpn"}}, {"sstp_b"}},                 // host
           {{{"q", "168.77"}}, {"sstp_d"}},                // subnet
           {{{"status", "error"}}, {"sstp_c", "sstp_b"}},  // by display name
           {{{"q", "berlin"}, {"status", "error"}}, {"sstp_c"}},
           {{{"status", "degraded"}}, {}},
       }) {
    ListPage page = PageOf(rows, parsed(c.params));
    EXPECT_EQ(ids(page), c.want) << c.params[0].second;
    EXPECT_EQ(page.total, 4u);
    EXPECT_EQ(page.matched, c.want.size());
    EXPECT_EQ(page.next_cursor, "");
  }
}

TEST(ListPageTest, OrdersBreakTiesByIdAndRunBothWays) {
  std::vector<domain::NodeOverview> rows = {row("sstp_z", "z", "Same", "healthy", 30),
                                            row("sstp_a", "a", "Same", "error", 10),
                                            row("sstp_m", "m", "Other", "healthy", 20)};
  EXPECT_EQ(ids(PageOf(rows, parsed({{"sort", "display_name"}}))),
            (std::vector<std::string>{"sstp_m", "sstp_a", "sstp_z"}));
  EXPECT_EQ(ids(PageOf(rows, parsed({{"sort", "-display_name"}}))),
            (std::vector<std::string>{"sstp_z", "sstp_a", "sstp_m"}));
  EXPECT_EQ(ids(PageOf(rows, parsed({{"sort", "status"}}))),
            (std::vector<std::string>{"sstp_a", "sstp_m", "sstp_z"}));
  EXPECT_EQ(ids(PageOf(rows, parsed({{"sort", "-updated_at"}}))),
            (std::vector<std::string>{"sstp_z", "sstp_m", "sstp_a"}));
  EXPECT_EQ(ids(PageOf(rows, parsed({{"sort", "code"}}))),
            (std::vector<std::string>{"sstp_a", "sstp_m", "sstp_z"}));
}

// Walking 2,500 rows 1,000 at a time gives each row once; a row removed and one added between
// pages neither repeats nor hides the rows after the cursor.
TEST(ListPageTest, CursorsWalkTheListWhileRowsComeAndGo) {
  std::vector<domain::NodeOverview> rows;
  for (int i = 0; i < 2500; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "n%04d", i);
    rows.push_back(row(std::string("sstp_") + code, code, code, "healthy"));
  }
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    Params params = {{"sort", "-code"}, {"limit", "1000"}};
    if (!cursor.empty()) params.push_back({"cursor", cursor});
    ListPage page = PageOf(rows, parsed(params));
    EXPECT_EQ(page.matched, rows.size());
    for (const auto& r : page.rows) EXPECT_TRUE(seen.insert(r.ID).second) << r.ID;
    cursor = page.next_cursor;
    if (++pages == 1) {
      ASSERT_EQ(page.rows.back().ID, "sstp_n1500");
      rows.erase(rows.begin() + 1499);  // just past the cursor: gone for good
      rows.push_back(row("sstp_n0000a", "n0000a", "n0000a", "healthy"));  // ahead of the cursor
    }
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen.size(), 2500u);  // 2,500 - the removed one + the added one
  EXPECT_FALSE(seen.contains("sstp_n1499"));
  EXPECT_TRUE(seen.contains("sstp_n0000a"));

  // A cursor keeps its order: asked with another, it is refused.
  ListPage first = PageOf(rows, parsed({{"sort", "code"}, {"limit", "10"}}));
  auto other = ParseListQuery({{"sort", "-code"}, {"cursor", first.next_cursor}});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("another order"), std::string::npos);
}

// A kept list makes the order of each search once and pages from it: every query, asked in
// turn and again after more orders than it keeps, gives the page the rows themselves give.
TEST(ListPageTest, AKeptListPagesAsTheRowsDoInEveryOrder) {
  std::vector<domain::NodeOverview> rows;
  for (int i = 0; i < 30; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "n%02d", (i * 7) % 30);
    rows.push_back(row(std::string("sstp_") + code, code, i % 3 ? "Office" : "Depot",
                       i % 4 ? "healthy" : "error", i * 10));
  }
  const KeptList kept({}, rows, {});
  const std::vector<Params> queries = {
      {{"sort", "code"}, {"limit", "4"}},
      {{"sort", "-code"}, {"limit", "4"}},
      {{"status", "error"}, {"limit", "3"}},
      {{"status", "error,healthy"}, {"sort", "-updated_at"}, {"limit", "5"}},
      {{"q", "depot"}, {"sort", "status"}},
      {{"q", "n1"}, {"limit", "2"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Params& params : queries) {
      ListQuery query = parsed(params);
      ListPage want = PageOf(rows, query);
      ListPage got = kept.Page(query);
      EXPECT_EQ(ids(got), ids(want)) << params[0].first << "=" << params[0].second;
      EXPECT_EQ(got.matched, want.matched);
      EXPECT_EQ(got.next_cursor, want.next_cursor);
      if (want.next_cursor.empty()) continue;
      // The next page, from the same kept order.
      Params next = params;
      next.push_back({"cursor", want.next_cursor});
      EXPECT_EQ(ids(kept.Page(parsed(next))), ids(PageOf(rows, parsed(next))));
    }
  }
}

}  // namespace
}  // namespace usecase::node
