// The network access routes under /api/v1/network/: the host's interfaces, the access policy
// (read and replaced whole; answered without its passphrase), its preview, and the apply action
// (202 with the queued job). An apply, or a replacement that asks to be applied at once, may
// wait for confirmation; while a change waits both are refused with 409 "conflict".
#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "usecase/network/action_service.h"
#include "usecase/network/command_service.h"
#include "usecase/network/errors.h"
#include "usecase/network/query_service.h"
#include "usecase/safeguard/pending_changes.h"

namespace router {
namespace {

using enum ErrorKind;

// The policy as an answer shows it: without the passphrase.
net::Response policyAnswer(const net::Request& r, domain::NetworkAccessPolicy policy) {
  policy.WiFiPSK.clear();
  return Encoded(r, policy);
}

}  // namespace

std::vector<Route> NetworkRoutes(const Dependencies& d) {
  auto query = d.NetworkQuery;
  auto commands = d.NetworkCommand;
  auto actions = d.NetworkAction;
  return {
      {"GET", "/api/v1/network/interfaces", {{}, kAgentError},
       Reading([query](net::Request& r) { return query->Interfaces(r.ctx); }), kAsksAgent},
      {"GET", "/api/v1/network/access-policy", {{}, kStorageError},
       [query](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto policy, query->Policy(r.ctx));
         return policyAnswer(r, std::move(policy));
       }},
      {"PUT", "/api/v1/network/access-policy",
       {{{&usecase::network::ErrVersionMismatch, kVersionMismatch},
         {&usecase::safeguard::ErrChangeWaiting, kConflict}},
        kInvalidRequest},
       WithBody<updateNetworkAccessPolicyRequest>(
           [commands](net::Request& r,
                      updateNetworkAccessPolicyRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(auto saved, commands->UpdatePolicy(r.ctx, body.ToInput()));
             return policyAnswer(r, std::move(saved));
           })},
      {"GET", "/api/v1/network/access-policy/preview", {{}, kAgentError},
       [query](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto preview, query->Preview(r.ctx));
         preview.Policy.WiFiPSK.clear();
         return Encoded(r, preview);
       },
       kAsksAgent},
      {"POST", "/api/v1/network/access-policy/apply",
       {{{&usecase::safeguard::ErrChangeWaiting, kConflict},
         {&usecase::safeguard::ErrBadConfirmWindow, kInvalidRequest}},
        kStorageError},
       QueuingWithBody<applyNetworkAccessRequest>(
           [actions](net::Request& r, applyNetworkAccessRequest& body) {
             return actions->Apply(r.ctx, body.reason, body.confirm_within_sec);
           })},
  };
}

}  // namespace router
