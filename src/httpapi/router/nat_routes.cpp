// The port forward routes under /api/v1/nat/: the forward list and one forward, create, change
// and archive (each answers 202 with a job recorded as already "succeeded"), the host's
// backups, the preview, and the apply and rollback actions (202 with the queued job; 409
// "conflict" while a change waits for confirmation). A forward that would cut the operator off
// is refused with 400 unless the body says "force": true.
#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "storage/repository/errors.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/nat/errors.h"
#include "usecase/nat/query_service.h"
#include "usecase/safeguard/pending_changes.h"

namespace router {
namespace {

using enum ErrorKind;

// A missing forward, the NAT use cases' own or the store's: on the routes of one forward both
// are "nat_rule_not_found", also when the forward's node or subnet is gone.
const std::vector<std::pair<const base::Error*, ErrorKind>> kRuleNotFound = {
    {&usecase::nat::ErrRuleNotFound, kNATRuleNotFound},
    {&repository::ErrNotFound, kNATRuleNotFound},
};

// A rollback body that asks for confirmation, which only an apply gives.
const base::Error kBadConfirmation("confirm_within_sec is taken by the apply only");

}  // namespace

std::vector<Route> NATRoutes(const Dependencies& d) {
  auto query = d.NATQuery;
  auto commands = d.NATCommand;
  auto actions = d.NATAction;
  ErrorRow rule_row{kRuleNotFound, kStorageError};
  ErrorRow change_row{kRuleNotFound, kInvalidRequest};
  change_row.known.emplace_back(&usecase::nat::ErrVersionMismatch, kVersionMismatch);
  // A queued action: 409 while a change waits, 400 for a confirmation window out of bounds.
  ErrorRow action_row{{{&usecase::safeguard::ErrChangeWaiting, kConflict}}, kStorageError};
  ErrorRow apply_row = action_row;
  apply_row.known.emplace_back(&usecase::safeguard::ErrBadConfirmWindow, kInvalidRequest);
  apply_row.known.emplace_back(&kBadConfirmation, kInvalidRequest);

  return {
      {"GET", "/api/v1/nat/rules", {{}, kStorageError},
       ReadingLive([query](net::Request& r, usecase::port::LivePart* live) {
         return query->List(r.ctx, live);
       }),
       kAsksAgent},
      // An unknown node, or one without a known subnet, is the store's not-found. Only a node
      // the store does not hold is looked for on the agent, through its bounded reads.
      {"POST", "/api/v1/nat/rules", {{{&repository::ErrNotFound, kNodeNotFound}}, kInvalidRequest},
       QueuingWithBody<createNATRuleRequest>(
           [commands](net::Request& r, createNATRuleRequest& body) {
             return commands->Create(r.ctx, body.ToInput());
           })},
      {"GET", "/api/v1/nat/rules/{nat_rule_id}", rule_row,
       ReadingLive([query](net::Request& r, usecase::port::LivePart* live) {
         return query->Get(r.ctx, r.PathValue("nat_rule_id"), live);
       }),
       kAsksAgent},
      {"PATCH", "/api/v1/nat/rules/{nat_rule_id}", change_row,
       QueuingWithBody<updateNATRuleRequest>(
           [commands](net::Request& r, updateNATRuleRequest& body) {
             return commands->Update(r.ctx, r.PathValue("nat_rule_id"), body.ToInput());
           })},
      {"DELETE", "/api/v1/nat/rules/{nat_rule_id}", change_row,
       QueuingWithBody<archiveRequest>([commands](net::Request& r, archiveRequest& body) {
         return commands->Archive(r.ctx, r.PathValue("nat_rule_id"), {body.version, body.mode});
       })},
      {"GET", "/api/v1/nat/backups", {{}, kAgentError},
       Reading([query](net::Request& r) { return query->Backups(r.ctx); }), kAsksAgent},
      {"GET", "/api/v1/nat/actions/preview", {{}, kAgentError},
       Reading([query](net::Request& r) { return query->Preview(r.ctx); }), kAsksAgent},
      {"POST", "/api/v1/nat/actions/apply", apply_row,
       QueuingWithBody<applyNATRequest>([actions](net::Request& r, applyNATRequest& body) {
         return actions->Apply(r.ctx, body.reason, body.confirm_within_sec);
       })},
      {"POST", "/api/v1/nat/actions/rollback", action_row,
       QueuingWithBody<rollbackNATRequest>([actions](net::Request& r, rollbackNATRequest& body) {
         return actions->Rollback(r.ctx, body.reason, body.backup_path);
       })},
      {"POST", "/api/v1/nat/actions/rollback-last", apply_row,
       QueuingWithBody<applyNATRequest>(
           [actions](net::Request& r, applyNATRequest& body) -> base::Result<domain::Job> {
             if (body.confirm_within_sec) {
               return base::Fail(kBadConfirmation);
             }
             return actions->RollbackLast(r.ctx, body.reason);
           })},
  };
}

}  // namespace router
