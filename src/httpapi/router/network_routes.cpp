#include "httpapi/router/network_routes.h"

#include <memory>

#include "base/json_codec.h"
#include "httpapi/response/response.h"
#include "httpapi/router/requests.h"
#include "httpapi/router/router.h"
#include "usecase/network/action_service.h"
#include "usecase/network/command_service.h"
#include "usecase/network/query_service.h"

namespace router {
namespace {

using base::json::F;
using base::json::Fields;

// The policy as an answer shows it: without the passphrase.
std::string policyJson(domain::NetworkAccessPolicy policy) {
  policy.WiFiPSK.clear();
  return base::json::Encode(policy);
}

}  // namespace

void RegisterNetworkRoutes(net::Router& mux, const Dependencies& deps, const RouteSteps& steps) {
  std::shared_ptr<usecase::network::QueryService> query = deps.NetworkQuery;
  std::shared_ptr<usecase::network::CommandService> command = deps.NetworkCommand;
  std::shared_ptr<usecase::network::ActionService> action = deps.NetworkAction;

  mux.Handle("GET", "/api/v1/network/interfaces", [query, steps](net::Request& r) {
    if (!query) return steps.not_available("network interfaces");
    auto list = query->Interfaces(r.ctx);
    if (!list) return steps.map_error(list.error(), response::kAgentError, 500);
    return response::WriteData(r, base::json::Encode(*list));
  });
  mux.Handle("GET", "/api/v1/network/access-policy", [query, steps](net::Request& r) {
    if (!query) return steps.not_available("the network access policy");
    auto policy = query->Policy(r.ctx);
    if (!policy) return steps.map_error(policy.error(), response::kStorageError, 500);
    return response::WriteData(r, policyJson(std::move(*policy)));
  });
  mux.Handle("GET", "/api/v1/network/access-policy/preview", [query, steps](net::Request& r) {
    if (!query) return steps.not_available("the network access preview");
    auto preview = query->Preview(r.ctx);
    if (!preview) return steps.map_error(preview.error(), response::kAgentError, 500);
    preview->Policy.WiFiPSK.clear();
    return response::WriteData(r, base::json::Encode(*preview));
  });
  mux.Handle("PUT", "/api/v1/network/access-policy", [command, steps](net::Request& r) {
    if (!command) return steps.not_available("network access changes");
    updateNetworkAccessPolicyRequest body;
    if (auto st = response::decodeJSON(r, body); !st) {
      return response::writeError(400, response::kInvalidRequest, st.error().Text());
    }
    auto saved = command->UpdatePolicy(r.ctx, body.ToInput());
    if (!saved) return steps.map_error(saved.error(), response::kInvalidRequest, 400);
    steps.publish("network.access_policy.update");
    return response::WriteData(r, policyJson(std::move(*saved)));
  });
  mux.Handle("POST", "/api/v1/network/access-policy/apply", [action, steps](net::Request& r) {
    if (!action) return steps.not_available("network access changes");
    applyNetworkAccessRequest body;
    if (auto st = response::decodeJSON(r, body); !st) {
      return response::writeError(400, response::kInvalidRequest, st.error().Text());
    }
    auto job = action->Apply(r.ctx, body.reason);
    if (!job) return steps.map_error(job.error(), response::kStorageError, 500);
    return steps.accepted(r, *job, "");
  });
}

}  // namespace router
