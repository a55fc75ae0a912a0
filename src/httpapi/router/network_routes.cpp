#include "httpapi/router/network_routes.h"

#include <memory>

#include "base/json_codec.h"
#include "httpapi/response/response.h"
#include "httpapi/router/router.h"
#include "usecase/network/action_service.h"
#include "usecase/network/command_service.h"
#include "usecase/network/query_service.h"

namespace router {
namespace {

using base::json::F;
using base::json::Fields;

// PUT /api/v1/network/access-policy: the whole new policy; a missing key counts as empty.
struct updateNetworkAccessPolicyRequest {
  std::int64_t version = 0;
  bool enabled = false;
  std::string interface_name, access_mode, mode, scope, wifi_ssid, wifi_psk, wifi_country;
  std::int64_t wifi_channel = 0;
  std::string wifi_subnet, wifi_dhcp_start, wifi_dhcp_end;

  static const Fields<updateNetworkAccessPolicyRequest>& JsonFields() {
    using R = updateNetworkAccessPolicyRequest;
    static const Fields<R> f = {
        F("version", &R::version),
        F("enabled", &R::enabled),
        F("interface_name", &R::interface_name),
        F("access_mode", &R::access_mode),
        F("mode", &R::mode),
        F("scope", &R::scope),
        F("wifi_ssid", &R::wifi_ssid),
        F("wifi_psk", &R::wifi_psk),
        F("wifi_country", &R::wifi_country),
        F("wifi_channel", &R::wifi_channel),
        F("wifi_subnet", &R::wifi_subnet),
        F("wifi_dhcp_start", &R::wifi_dhcp_start),
        F("wifi_dhcp_end", &R::wifi_dhcp_end),
    };
    return f;
  }

  usecase::network::UpdateInput ToInput() const {
    return {.Version = version,
            .Enabled = enabled,
            .InterfaceName = interface_name,
            .AccessMode = access_mode,
            .Mode = mode,
            .Scope = scope,
            .WiFiSSID = wifi_ssid,
            .WiFiPSK = wifi_psk,
            .WiFiCountry = wifi_country,
            .WiFiChannel = wifi_channel,
            .WiFiSubnet = wifi_subnet,
            .WiFiDHCPStart = wifi_dhcp_start,
            .WiFiDHCPEnd = wifi_dhcp_end};
  }
};

// POST /api/v1/network/access-policy/apply.
struct applyNetworkAccessRequest {
  std::string reason;
  static const Fields<applyNetworkAccessRequest>& JsonFields() {
    static const Fields<applyNetworkAccessRequest> f = {
        F("reason", &applyNetworkAccessRequest::reason)};
    return f;
  }
};

// The policy as an answer shows it: without the passphrase.
std::string PolicyJSON(domain::NetworkAccessPolicy policy) {
  policy.WiFiPSK.clear();
  return base::json::Encode(policy);
}

}  // namespace

void RegisterNetworkRoutes(net::Router& mux, const Dependencies& deps, const RouteSteps& steps) {
  std::shared_ptr<usecase::network::QueryService> query = deps.NetworkQuery;
  std::shared_ptr<usecase::network::CommandService> command = deps.NetworkCommand;
  std::shared_ptr<usecase::network::ActionService> action = deps.NetworkAction;

  mux.Handle("GET", "/api/v1/network/interfaces", [query, steps](net::Request& r) {
    if (!query) return steps.notAvailable("network interfaces");
    auto list = query->Interfaces(r.ctx);
    if (!list) return steps.mapError(list.error(), response::kAgentError, 500);
    return response::WriteData(r, base::json::Encode(*list));
  });
  mux.Handle("GET", "/api/v1/network/access-policy", [query, steps](net::Request& r) {
    if (!query) return steps.notAvailable("the network access policy");
    auto policy = query->Policy(r.ctx);
    if (!policy) return steps.mapError(policy.error(), response::kStorageError, 500);
    return response::WriteData(r, PolicyJSON(std::move(*policy)));
  });
  mux.Handle("GET", "/api/v1/network/access-policy/preview", [query, steps](net::Request& r) {
    if (!query) return steps.notAvailable("the network access preview");
    auto preview = query->Preview(r.ctx);
    if (!preview) return steps.mapError(preview.error(), response::kAgentError, 500);
    preview->Policy.WiFiPSK.clear();
    return response::WriteData(r, base::json::Encode(*preview));
  });
  mux.Handle("PUT", "/api/v1/network/access-policy", [command, steps](net::Request& r) {
    if (!command) return steps.notAvailable("network access changes");
    updateNetworkAccessPolicyRequest body;
    if (auto st = response::decodeJSON(r, body); !st) {
      return response::writeError(400, response::kInvalidRequest, st.error().Text());
    }
    auto saved = command->UpdatePolicy(r.ctx, body.ToInput());
    if (!saved) return steps.mapError(saved.error(), response::kInvalidRequest, 400);
    steps.publish("network.access_policy.update");
    return response::WriteData(r, PolicyJSON(std::move(*saved)));
  });
  mux.Handle("POST", "/api/v1/network/access-policy/apply", [action, steps](net::Request& r) {
    if (!action) return steps.notAvailable("network access changes");
    applyNetworkAccessRequest body;
    if (auto st = response::decodeJSON(r, body); !st) {
      return response::writeError(400, response::kInvalidRequest, st.error().Text());
    }
    auto job = action->Apply(r.ctx, body.reason);
    if (!job) return steps.mapError(job.error(), response::kStorageError, 500);
    return steps.accepted(r, *job, "");
  });
}

}  // namespace router
