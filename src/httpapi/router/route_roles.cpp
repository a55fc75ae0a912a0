#include "httpapi/router/route_roles.h"

namespace router {
namespace {

using enum usecase::token::Role;

// "viewer": every read but node logs and the NAT preview (they read the host through the agent
// and show its own texts), the metrics page included; "operator": node start, stop and restart, on
// one node or many, and those two reads; "admin": every change, the live import and the tokens,
// the export (it holds the secrets), the restore and the bulk import.
constexpr RouteRole kRoles[] = {
    {"GET", "/api/v1/system/health", kViewer},
    {"GET", "/api/v1/system/storage", kViewer},
    {"GET", "/api/v1/system/events", kViewer},
    {"POST", "/api/v1/system/actions/import-live", kAdmin},
    // The change that waits: anyone may see it; confirming it is part of making it.
    {"GET", "/api/v1/system/pending-change", kViewer},
    {"POST", "/api/v1/system/actions/confirm", kAdmin},
    {"GET", "/api/v1/system/whoami", kViewer},
    {"GET", "/api/v1/system/tokens", kAdmin},
    {"POST", "/api/v1/system/tokens", kAdmin},
    {"DELETE", "/api/v1/system/tokens/{name}", kAdmin},
    {"GET", "/api/v1/dashboard", kViewer},
    {"GET", "/api/v1/nodes", kViewer},
    {"POST", "/api/v1/nodes", kAdmin},
    {"GET", "/api/v1/nodes/{node_id}", kViewer},
    {"GET", "/api/v1/nodes/{node_id}/logs", kOperator},
    {"PATCH", "/api/v1/nodes/{node_id}", kAdmin},
    {"DELETE", "/api/v1/nodes/{node_id}", kAdmin},
    {"POST", "/api/v1/nodes/actions/start", kOperator},
    {"POST", "/api/v1/nodes/actions/stop", kOperator},
    {"POST", "/api/v1/nodes/actions/restart", kOperator},
    {"POST", "/api/v1/nodes/{node_id}/actions/start", kOperator},
    {"POST", "/api/v1/nodes/{node_id}/actions/stop", kOperator},
    {"POST", "/api/v1/nodes/{node_id}/actions/restart", kOperator},
    {"GET", "/api/v1/nat/rules", kViewer},
    {"POST", "/api/v1/nat/rules", kAdmin},
    {"GET", "/api/v1/nat/rules/{nat_rule_id}", kViewer},
    {"PATCH", "/api/v1/nat/rules/{nat_rule_id}", kAdmin},
    {"DELETE", "/api/v1/nat/rules/{nat_rule_id}", kAdmin},
    {"GET", "/api/v1/nat/backups", kViewer},
    {"GET", "/api/v1/nat/actions/preview", kOperator},
    {"POST", "/api/v1/nat/actions/apply", kAdmin},
    {"POST", "/api/v1/nat/actions/rollback", kAdmin},
    {"POST", "/api/v1/nat/actions/rollback-last", kAdmin},
    {"GET", "/api/v1/network/interfaces", kViewer},
    {"GET", "/api/v1/network/access-policy", kViewer},
    {"PUT", "/api/v1/network/access-policy", kAdmin},
    {"GET", "/api/v1/network/access-policy/preview", kViewer},
    {"POST", "/api/v1/network/access-policy/apply", kAdmin},
    {"GET", "/api/v1/jobs", kViewer},
    {"GET", "/api/v1/audit/logs", kViewer},
    {"GET", "/metrics", kViewer},
    {"GET", "/api/v1/nodes/{node_id}/traffic", kViewer},
    {"GET", "/api/v1/traffic/top", kViewer},
    // The export holds every secret; a restore or an import rewrites the configuration.
    {"GET", "/api/v1/system/export", kAdmin},
    {"POST", "/api/v1/system/actions/restore", kAdmin},
    {"GET", "/api/v1/system/history", kViewer},
    {"GET", "/api/v1/system/history/{history_id}/diff", kViewer},
    {"POST", "/api/v1/nodes/actions/import", kAdmin},
    {"GET", "/api/v1/openapi.json", kViewer},
};

}  // namespace

std::optional<usecase::token::Role> RoleOf(std::string_view method, std::string_view pattern) {
  for (const RouteRole& line : kRoles) {
    if (line.method == method && line.pattern == pattern) return line.role;
  }
  return std::nullopt;
}

usecase::token::Role RequiredRole(std::string_view method, std::string_view pattern) {
  return RoleOf(method, pattern).value_or(kAdmin);
}

}  // namespace router
