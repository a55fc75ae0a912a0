// Every row of the API's route table, as the API documents it: its method and path,
// the known errors it tells apart and the answer of every other error. The router's own rows
// must be exactly these; each row's answers are checked for each of its known errors, for an
// error it does not know, for an agent that refuses a read at once, and (for the routes that
// read a body) for a body that cannot be read.
#include "httpapi/router/route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json.h"
#include "httpapi/api_services.h"
#include "httpapi/router/activity_page.h"
#include "storage/repository/errors.h"
#include "usecase/nat/errors.h"
#include "usecase/network/errors.h"
#include "usecase/node/errors.h"
#include "usecase/node/list_page.h"
#include "usecase/port/host_busy.h"
#include "usecase/safeguard/pending_changes.h"
#include "usecase/token/token_service.h"
#include "usecase/traffic/query_service.h"

namespace router {
namespace {

struct Answer {
  int status;
  std::string code;
  bool operator==(const Answer&) const = default;
};

struct Row {
  std::string method, path;
  std::vector<std::pair<const base::Error*, Answer>> known;
  Answer otherwise;
  bool body = false;  // reads a JSON body
};

const Answer kInvalid{400, "invalid_request"};
const Answer kStorage{500, "storage_error"};
const Answer kStorage503{503, "storage_error"};
const Answer kAgent{500, "agent_error"};
const Answer kNodeNotFound{404, "node_not_found"};
const Answer kRuleNotFound{404, "nat_rule_not_found"};
const Answer kVersion{409, "version_mismatch"};
const Answer kConflict{409, "conflict"};
const Answer kHistoryNotFound{404, "history_not_found"};

const base::Error* const kNotFound = &repository::ErrNotFound;

std::vector<Row> documentedRows() {
  const std::string node = "/api/v1/nodes/{node_id}";
  const std::string rule = "/api/v1/nat/rules/{nat_rule_id}";
  const std::vector<std::pair<const base::Error*, Answer>> rule_changes = {
      {kNotFound, kRuleNotFound},
      {&usecase::nat::ErrRuleNotFound, kRuleNotFound},
      {&usecase::nat::ErrVersionMismatch, kVersion}};
  const auto* waiting = &usecase::safeguard::ErrChangeWaiting;
  const auto* bad_window = &usecase::safeguard::ErrBadConfirmWindow;
  const std::vector<std::pair<const base::Error*, Answer>> traffic_reads = {
      {&usecase::traffic::ErrInvalidRange, kInvalid},
      {&usecase::traffic::ErrInvalidLimit, kInvalid},
      {kNotFound, kNodeNotFound}};
  return {
      {"GET", "/api/v1/system/health", {}, kStorage503},
      {"GET", "/api/v1/system/storage", {}, kStorage503},
      {"GET", "/api/v1/system/events", {}, kStorage},
      {"POST", "/api/v1/system/actions/import-live", {}, {500, "import_failed"}},
      {"GET", "/api/v1/system/pending-change", {}, kStorage},
      {"POST",
       "/api/v1/system/actions/confirm",
       {{&usecase::safeguard::ErrNothingToConfirm, kConflict}},
       kAgent,
       true},
      {"GET", "/api/v1/dashboard", {}, kStorage},
      {"GET", "/api/v1/nodes", {{&usecase::node::ErrInvalidListParameter, kInvalid}}, kStorage},
      {"POST",
       "/api/v1/nodes",
       {{&usecase::node::ErrAlreadyExists, {409, "node_exists"}}},
       kInvalid,
       true},
      {"GET", node, {{kNotFound, kNodeNotFound}}, kStorage},
      {"GET", node + "/logs", {{kNotFound, kNodeNotFound}}, kAgent},
      // A rename onto a taken code is no case of its own here: it answers "invalid_request".
      {"PATCH",
       node,
       {{kNotFound, kNodeNotFound}, {&usecase::node::ErrVersionMismatch, kVersion}},
       kInvalid,
       true},
      {"DELETE",
       node,
       {{kNotFound, kNodeNotFound}, {&usecase::node::ErrVersionMismatch, kVersion}},
       kInvalid,
       true},
      {"POST", "/api/v1/nodes/actions/start", {}, kStorage, true},
      {"POST", "/api/v1/nodes/actions/stop", {}, kStorage, true},
      {"POST", "/api/v1/nodes/actions/restart", {}, kStorage, true},
      {"POST", node + "/actions/start", {{kNotFound, kNodeNotFound}}, kStorage},
      {"POST", node + "/actions/stop", {{kNotFound, kNodeNotFound}}, kStorage},
      {"POST", node + "/actions/restart", {{kNotFound, kNodeNotFound}}, kStorage},
      {"GET", "/api/v1/nat/rules", {}, kStorage},
      {"POST", "/api/v1/nat/rules", {{kNotFound, kNodeNotFound}}, kInvalid, true},
      {"GET",
       rule,
       {{kNotFound, kRuleNotFound}, {&usecase::nat::ErrRuleNotFound, kRuleNotFound}},
       kStorage},
      {"PATCH", rule, rule_changes, kInvalid, true},
      {"DELETE", rule, rule_changes, kInvalid, true},
      {"GET", "/api/v1/nat/backups", {}, kAgent},
      {"GET", "/api/v1/nat/actions/preview", {}, kAgent},
      {"POST",
       "/api/v1/nat/actions/apply",
       {{waiting, kConflict}, {bad_window, kInvalid}},
       kStorage,
       true},
      {"POST", "/api/v1/nat/actions/rollback", {{waiting, kConflict}}, kStorage, true},
      {"POST",
       "/api/v1/nat/actions/rollback-last",
       {{waiting, kConflict}, {bad_window, kInvalid}},
       kStorage,
       true},
      {"GET", "/api/v1/network/interfaces", {}, kAgent},
      {"GET", "/api/v1/network/access-policy", {}, kStorage},
      {"PUT",
       "/api/v1/network/access-policy",
       {{&usecase::network::ErrVersionMismatch, kVersion}, {waiting, kConflict}},
       kInvalid,
       true},
      {"GET", "/api/v1/network/access-policy/preview", {}, kAgent},
      {"POST",
       "/api/v1/network/access-policy/apply",
       {{waiting, kConflict}, {bad_window, kInvalid}},
       kStorage,
       true},
      {"GET", "/api/v1/jobs", {{&ErrInvalidActivityParameter, kInvalid}}, kStorage},
      {"GET", "/api/v1/audit/logs", {{&ErrInvalidActivityParameter, kInvalid}}, kStorage},
      {"GET", "/api/v1/system/whoami", {}, kStorage},
      {"GET", "/api/v1/system/tokens", {}, kStorage},
      {"POST",
       "/api/v1/system/tokens",
       {{&usecase::token::ErrTokenExists, {409, "token_exists"}}},
       kInvalid,
       true},
      {"DELETE",
       "/api/v1/system/tokens/{name}",
       {{kNotFound, {404, "token_not_found"}},
        {&usecase::token::ErrLastAdmin, {409, "last_admin_token"}},
        {&usecase::token::ErrEnvToken, kInvalid}},
       kStorage},
      {"GET", node + "/traffic", traffic_reads, kStorage},
      {"GET", "/api/v1/traffic/top", traffic_reads, kStorage},
      {"GET", "/api/v1/system/export", {}, kStorage},
      {"POST", "/api/v1/system/actions/restore", {{kNotFound, kHistoryNotFound}}, kStorage, true},
      {"GET", "/api/v1/system/history", {}, kStorage},
      {"GET", "/api/v1/system/history/{history_id}/diff", {{kNotFound, kHistoryNotFound}}, kStorage},
      {"POST", "/api/v1/nodes/actions/import", {}, kStorage, true},
      {"GET", "/api/v1/openapi.json", {}, kStorage},
  };
}

// The routes whose answers come from the agent, in part or whole.
const std::set<std::string> kAsksTheAgent = {
    "GET /api/v1/system/health",
    "GET /api/v1/system/storage",
    "POST /api/v1/system/actions/import-live",
    "GET /api/v1/dashboard",
    "GET /api/v1/nodes",
    "GET /api/v1/nodes/{node_id}",
    "GET /api/v1/nodes/{node_id}/logs",
    "GET /api/v1/nat/rules",
    "GET /api/v1/nat/rules/{nat_rule_id}",
    "GET /api/v1/nat/backups",
    "GET /api/v1/nat/actions/preview",
    "GET /api/v1/network/interfaces",
    "GET /api/v1/network/access-policy/preview",
    "POST /api/v1/system/actions/confirm",
};

Answer answerOf(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  if (!v || v->Find("error") == nullptr) return {r.status, "<no error envelope>"};
  return {r.status, v->Find("error")->Find("code")->Text()};
}

// Every sentinel a row may name, for the errors a row does not know.
const std::vector<const base::Error*> kSentinels = {
    kNotFound,
    &usecase::node::ErrAlreadyExists,
    &usecase::node::ErrVersionMismatch,
    &usecase::node::ErrInvalidMode,
    &usecase::nat::ErrRuleNotFound,
    &usecase::nat::ErrVersionMismatch,
    &usecase::network::ErrVersionMismatch,
    &usecase::node::ErrInvalidListParameter,
    &ErrInvalidActivityParameter,
    &usecase::safeguard::ErrChangeWaiting,
    &usecase::safeguard::ErrBadConfirmWindow,
    &usecase::safeguard::ErrNothingToConfirm,
    &usecase::token::ErrTokenExists,
    &usecase::token::ErrLastAdmin,
    &usecase::token::ErrEnvToken,
    &usecase::traffic::ErrInvalidRange,
    &usecase::traffic::ErrInvalidLimit,
};

TEST(RouteTableTest, EveryRowAnswersAsTheTableSays) {
  testsupport::StoreEnv env;
  auto routes = APIRoutes(testsupport::AllServices(env, std::make_shared<testsupport::FakeHost>(),
                                                   testsupport::TestClock(), nullptr));
  std::map<std::pair<std::string, std::string>, const Route*> by_row;
  for (const Route& r : routes) by_row[{r.method, r.pattern}] = &r;

  const std::vector<Row> rows = documentedRows();
  EXPECT_EQ(routes.size(), rows.size()) << "the router has rows the table does not";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    auto found = by_row.find({row.method, row.path});
    ASSERT_NE(found, by_row.end());
    const Route& route = *found->second;

    std::set<const base::Error*> named;
    for (const auto& [sentinel, want] : row.known) {
      named.insert(sentinel);
      // Known errors are matched through any wrapping.
      EXPECT_EQ(answerOf(ErrorResponse(route.errors, base::Wrap("while serving", *sentinel))), want)
          << sentinel->Text();
    }
    for (const base::Error* sentinel : kSentinels) {
      if (named.count(sentinel) != 0) continue;
      EXPECT_EQ(answerOf(ErrorResponse(route.errors, *sentinel)), row.otherwise)
          << sentinel->Text();
    }
    EXPECT_EQ(answerOf(ErrorResponse(route.errors, base::Error("disk on fire"))), row.otherwise);
    // A busy or stalled agent is a refusal for load on every route, with a time to come back.
    for (const base::Error* refusal : {&usecase::port::ErrHostBusy, &usecase::port::ErrHostLate}) {
      net::Response busy = ErrorResponse(route.errors, base::Wrap("list", *refusal));
      EXPECT_EQ(answerOf(busy), (Answer{503, "agent_busy"}));
      EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
    }
    // The routes that ask the agent run apart from those that need only the store.
    EXPECT_EQ(route.asks == Asks::kAgent, kAsksTheAgent.count(row.method + " " + row.path) == 1);

    if (row.body) {
      net::Request r;
      r.method = row.method;
      r.target = r.path = row.path;
      r.body = "";
      r.ctx = base::Context::Background();
      auto answer = route.serve(r);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answerOf(*answer), kInvalid);
    }
  }
}

}  // namespace
}  // namespace router
