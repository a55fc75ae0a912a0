// The port forward routes under /api/v1/nat/: the forward list and one forward, create, change
// and archive (each answers 202 with a job recorded as already "succeeded"), the host's
// backups, the preview, and the apply and rollback actions (202 with the queued job).
#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "storage/repository/errors.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/nat/errors.h"
#include "usecase/nat/query_service.h"

namespace router {
namespace {

using enum ErrorKind;

// A missing forward, the NAT use cases' own or the store's: on the routes of one forward both
// are "nat_rule_not_found", also when the forward's node or subnet is gone.
const std::vector<std::pair<const base::Error*, ErrorKind>> kRuleNotFound = {
    {&usecase::nat::ErrRuleNotFound, kNATRuleNotFound},
    {&repository::ErrNotFound, kNATRuleNotFound},
};

}  // namespace

std::vector<Route> NATRoutes(const Dependencies& d) {
  auto query = d.NATQuery;
  auto commands = d.NATCommand;
  auto actions = d.NATAction;
  ErrorRow rule_row{kRuleNotFound, kStorageError};
  ErrorRow change_row{kRuleNotFound, kInvalidRequest};
  change_row.known.emplace_back(&usecase::nat::ErrVersionMismatch, kVersionMismatch);

  return {
      {"GET", "/api/v1/nat/rules", {{}, kStorageError},
       [query](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto rules, query->List(r.ctx));
         return Encoded(r, rules);
       }},
      // An unknown node, or one without a known subnet, is the store's not-found.
      {"POST", "/api/v1/nat/rules", {{{&repository::ErrNotFound, kNodeNotFound}}, kInvalidRequest},
       WithBody<createNATRuleRequest>(
           [commands](net::Request& r, createNATRuleRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(domain::Job job, commands->Create(r.ctx, body.ToInput()));
             return Accepted(r, job);
           })},
      {"GET", "/api/v1/nat/rules/{nat_rule_id}", rule_row,
       [query](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto rule, query->Get(r.ctx, r.PathValue("nat_rule_id")));
         return Encoded(r, rule);
       }},
      {"PATCH", "/api/v1/nat/rules/{nat_rule_id}", change_row,
       WithBody<updateNATRuleRequest>(
           [commands](net::Request& r, updateNATRuleRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(domain::Job job, commands->Update(r.ctx, r.PathValue("nat_rule_id"),
                                                                body.ToInput()));
             return Accepted(r, job);
           })},
      {"DELETE", "/api/v1/nat/rules/{nat_rule_id}", change_row,
       WithBody<archiveRequest>(
           [commands](net::Request& r, archiveRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(domain::Job job, commands->Archive(r.ctx, r.PathValue("nat_rule_id"),
                                                                 {body.version, body.mode}));
             return Accepted(r, job);
           })},
      {"GET", "/api/v1/nat/backups", {{}, kAgentError},
       [query](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto backups, query->Backups(r.ctx));
         return Encoded(r, backups);
       }},
      {"GET", "/api/v1/nat/actions/preview", {{}, kAgentError},
       [query](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto preview, query->Preview(r.ctx));
         return Encoded(r, preview);
       }},
      {"POST", "/api/v1/nat/actions/apply", {{}, kStorageError},
       WithBody<applyNATRequest>(
           [actions](net::Request& r, applyNATRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(domain::Job job, actions->Apply(r.ctx, body.reason));
             return Accepted(r, job);
           })},
      {"POST", "/api/v1/nat/actions/rollback", {{}, kStorageError},
       WithBody<rollbackNATRequest>(
           [actions](net::Request& r, rollbackNATRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(domain::Job job,
                              actions->Rollback(r.ctx, body.reason, body.backup_path));
             return Accepted(r, job);
           })},
      {"POST", "/api/v1/nat/actions/rollback-last", {{}, kStorageError},
       WithBody<applyNATRequest>(
           [actions](net::Request& r, applyNATRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(domain::Job job, actions->RollbackLast(r.ctx, body.reason));
             return Accepted(r, job);
           })},
  };
}

}  // namespace router
