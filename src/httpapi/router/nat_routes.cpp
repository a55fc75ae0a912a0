#include "httpapi/router/nat_routes.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/json_codec.h"
#include "httpapi/response/response.h"
#include "httpapi/router/requests.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/nat/query_service.h"
#include "usecase/node/errors.h"

namespace router {
namespace {

using base::json::Encode;
using base::json::F;
using base::json::Fields;
using response::writeError;

net::Response badBody(const base::Error& err) {
  return writeError(400, response::kInvalidRequest, err.Text());
}

class NATRoutes {
 public:
  NATRoutes(const Dependencies& deps, RouteSteps kit)
      : query_(deps.NATQuery),
        command_(deps.NATCommand),
        action_(deps.NATAction),
        kit_(std::move(kit)) {}

  void Register(net::Router& mux, const std::shared_ptr<NATRoutes>& self) {
    auto on = [&mux, self](const char* method, const char* pattern,
                           net::Response (NATRoutes::*handler)(net::Request&)) {
      mux.Handle(method, pattern,
                 [self, handler](net::Request& r) { return ((*self).*handler)(r); });
    };
    on("GET", "/api/v1/nat/rules", &NATRoutes::list);
    on("POST", "/api/v1/nat/rules", &NATRoutes::create);
    on("GET", "/api/v1/nat/rules/{nat_rule_id}", &NATRoutes::get);
    on("PATCH", "/api/v1/nat/rules/{nat_rule_id}", &NATRoutes::update);
    on("DELETE", "/api/v1/nat/rules/{nat_rule_id}", &NATRoutes::archive);
    on("GET", "/api/v1/nat/backups", &NATRoutes::backups);
    on("GET", "/api/v1/nat/actions/preview", &NATRoutes::preview);
    on("POST", "/api/v1/nat/actions/apply", &NATRoutes::apply);
    on("POST", "/api/v1/nat/actions/rollback", &NATRoutes::rollback);
    on("POST", "/api/v1/nat/actions/rollback-last", &NATRoutes::rollbackLast);
  }

 private:
  net::Response list(net::Request& r) {
    if (!query_) return kit_.not_available("port forwarding");
    auto rules = query_->List(r.ctx);
    if (!rules) return kit_.map_error(rules.error(), response::kStorageError, 500);
    return response::WriteData(r, Encode(*rules));
  }

  net::Response get(net::Request& r) {
    if (!query_) return kit_.not_available("port forwarding");
    auto rule = query_->Get(r.ctx, r.PathValue("nat_rule_id"));
    if (!rule) return kit_.map_error(rule.error(), response::kStorageError, 500);
    return response::WriteData(r, Encode(*rule));
  }

  net::Response backups(net::Request& r) {
    if (!query_) return kit_.not_available("port forwarding");
    auto list = query_->Backups(r.ctx);
    if (!list) return kit_.map_error(list.error(), response::kAgentError, 500);
    return response::WriteData(r, Encode(*list));
  }

  net::Response preview(net::Request& r) {
    if (!query_) return kit_.not_available("port forwarding");
    auto p = query_->Preview(r.ctx);
    if (!p) return kit_.map_error(p.error(), response::kAgentError, 500);
    return response::WriteData(r, Encode(*p));
  }

  net::Response create(net::Request& r) {
    if (!command_) return kit_.not_available("port forward changes");
    createNATRuleRequest body;
    if (auto st = response::decodeJSON(r, body); !st) return badBody(st.error());
    auto job = command_->Create(r.ctx, body.ToInput());
    // An unknown node (or one without a subnet) is the store's not-found: "node_not_found".
    if (!job) return kit_.map_error(job.error(), response::kInvalidRequest, 400);
    return kit_.accepted(r, *job, "nat.create");
  }

  net::Response update(net::Request& r) {
    if (!command_) return kit_.not_available("port forward changes");
    updateNATRuleRequest body;
    if (auto st = response::decodeJSON(r, body); !st) return badBody(st.error());
    auto job = command_->Update(r.ctx, r.PathValue("nat_rule_id"), body.ToInput());
    if (!job) return ruleCommandError(job.error());
    return kit_.accepted(r, *job, "nat.update");
  }

  net::Response archive(net::Request& r) {
    if (!command_) return kit_.not_available("port forward changes");
    archiveRequest body;
    if (auto st = response::decodeJSON(r, body); !st) return badBody(st.error());
    auto job = command_->Archive(r.ctx, r.PathValue("nat_rule_id"), {body.version, body.mode});
    if (!job) return ruleCommandError(job.error());
    return kit_.accepted(r, *job, "nat.archive");
  }

  // On the routes of one port forward every not-found answers "nat_rule_not_found", also the
  // store's own when the forward's node or subnet is gone.
  net::Response ruleCommandError(const base::Error& err) const {
    if (base::Is(err, usecase::node::ErrNodeNotFound)) {
      return writeError(404, response::kNATRuleNotFound, err.Text());
    }
    return kit_.map_error(err, response::kInvalidRequest, 400);
  }

  net::Response apply(net::Request& r) {
    if (!action_) return kit_.not_available("port forward actions");
    applyNATRequest body;
    if (auto st = response::decodeJSON(r, body); !st) return badBody(st.error());
    return queued(r, action_->Apply(r.ctx, body.reason));
  }

  net::Response rollback(net::Request& r) {
    if (!action_) return kit_.not_available("port forward actions");
    rollbackNATRequest body;
    if (auto st = response::decodeJSON(r, body); !st) return badBody(st.error());
    return queued(r, action_->Rollback(r.ctx, body.reason, body.backup_path));
  }

  net::Response rollbackLast(net::Request& r) {
    if (!action_) return kit_.not_available("port forward actions");
    applyNATRequest body;
    if (auto st = response::decodeJSON(r, body); !st) return badBody(st.error());
    return queued(r, action_->RollbackLast(r.ctx, body.reason));
  }

  net::Response queued(const net::Request& r, const base::Result<domain::Job>& job) const {
    if (!job) return kit_.map_error(job.error(), response::kStorageError, 500);
    return kit_.accepted(r, *job, "");
  }

  std::shared_ptr<usecase::nat::QueryService> query_;
  std::shared_ptr<usecase::nat::CommandService> command_;
  std::shared_ptr<usecase::nat::ActionService> action_;
  RouteSteps kit_;
};

}  // namespace

void RegisterNATRoutes(net::Router& mux, const Dependencies& deps, const RouteSteps& kit) {
  auto routes = std::make_shared<NATRoutes>(deps, kit);
  routes->Register(mux, routes);
}

}  // namespace router
