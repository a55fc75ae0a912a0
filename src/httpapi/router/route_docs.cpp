// The documentation table of the API's routes (api_document.h): one entry per method and
// pattern, in the order of the route table. A new route adds its entry here; a test fails while
// a served route has none, or an entry names a route that is not served.
#include <string>

#include "domain/config_history.h"
#include "domain/host_records.h"
#include "domain/job.h"
#include "domain/nat_rule.h"
#include "domain/network_access.h"
#include "domain/pending_change.h"
#include "domain/read_models.h"
#include "domain/traffic.h"
#include "httpapi/router/api_document.h"
#include "httpapi/router/requests.h"
#include "httpapi/router/token_records.h"
#include "storage/repository/storage_info.h"
#include "usecase/bulkimport/import_service.h"
#include "usecase/history/query_service.h"
#include "usecase/nat/query_service.h"
#include "usecase/network/query_service.h"
#include "usecase/recovery/document.h"
#include "usecase/recovery/restore_service.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/import_service.h"
#include "usecase/system/query_service.h"

namespace router {
namespace {

using base::json::F;

template <class T>
constexpr SchemaWriter schema() {
  return &base::json::Codec<T>::Schema;
}

// Answers written field by field by their routes, given a record here for their schemas.
struct JobAccepted {
  std::string job_id;
  static const base::json::Fields<JobAccepted>& JsonFields() {
    static const base::json::Fields<JobAccepted> f = {F("job_id", &JobAccepted::job_id)};
    return f;
  }
};

struct BulkJob {
  std::string node_id, job_id;
  static const base::json::Fields<BulkJob>& JsonFields() {
    static const base::json::Fields<BulkJob> f = {F("node_id", &BulkJob::node_id),
                                                  F("job_id", &BulkJob::job_id)};
    return f;
  }
};

struct BulkActionAnswer {
  std::vector<BulkJob> jobs;
  std::vector<std::string> not_found;
  static const base::json::Fields<BulkActionAnswer>& JsonFields() {
    static const base::json::Fields<BulkActionAnswer> f = {
        F("jobs", &BulkActionAnswer::jobs),
        F("not_found", &BulkActionAnswer::not_found),
    };
    return f;
  }
};

struct ExportAnswer {
  usecase::recovery::ConfigDocument document;
  std::string hash, signature;
  static const base::json::Fields<ExportAnswer>& JsonFields() {
    static const base::json::Fields<ExportAnswer> f = {
        F("document", &ExportAnswer::document),
        F("hash", &ExportAnswer::hash),
        F("signature", &ExportAnswer::signature, base::json::Presence::kOmitEmpty),
    };
    return f;
  }
};

// Bodies that the route reads in two steps (the document or the rows undecoded first), with the
// schema of what the second step reads.
struct RestoreBody {
  usecase::recovery::ConfigDocument document;
  std::string hash, signature, history_id, mode;
  bool dry_run = false, force = false;
  static const base::json::Fields<RestoreBody>& JsonFields() {
    using R = RestoreBody;
    static const base::json::Fields<R> f = {
        F("document", &R::document),
        F("hash", &R::hash),
        F("signature", &R::signature),
        F("history_id", &R::history_id),
        F("mode", &R::mode),
        F("dry_run", &R::dry_run),
        F("force", &R::force),
    };
    return f;
  }
};

struct ImportBody {
  bool dry_run = true;
  std::string csv;
  std::vector<createNodeRequest> rows;
  static const base::json::Fields<ImportBody>& JsonFields() {
    static const base::json::Fields<ImportBody> f = {
        F("dry_run", &ImportBody::dry_run),
        F("csv", &ImportBody::csv),
        F("rows", &ImportBody::rows),
    };
    return f;
  }
};

struct Liveness {
  std::string service, status;
  static const base::json::Fields<Liveness>& JsonFields() {
    static const base::json::Fields<Liveness> f = {F("service", &Liveness::service),
                                                   F("status", &Liveness::status)};
    return f;
  }
};

void anyObject(base::json::Writer& w) { base::json::WriteTypeSchema(w, "object"); }
void text(base::json::Writer& w) { base::json::WriteTypeSchema(w, "string"); }

const std::vector<QueryParameter> kActivityQuery = {
    {"limit", "integer", "a page of at most this many, newest first (1 to 1000)"},
    {"cursor", "string", "where the previous page ended (its meta.next_cursor)"},
    {"status", "string", "only these statuses, comma-separated or repeated"},
    {"type", "string", "only these types, comma-separated or repeated"},
};

RouteDoc queued(std::string_view summary, SchemaWriter body) {
  return {.summary = summary, .body = body, .success = 202, .answer = schema<JobAccepted>()};
}

RouteDoc bulkAction(std::string_view summary) {
  return {.summary = summary,
          .description =
              "Queues the action on up to 1000 nodes in one transaction; unknown ids "
              "are reported in not_found.",
          .body = schema<BulkActionRequest>(),
          .success = 202,
          .answer = schema<BulkActionAnswer>()};
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& RoutesBesideTheTable() {
  static const std::vector<std::pair<std::string, std::string>> routes = {{"GET", "/healthz"}};
  return routes;
}

const std::map<std::string, RouteDoc, std::less<>>& RouteDocs() {
  using namespace usecase;
  static const std::map<std::string, RouteDoc, std::less<>> docs = {
      {"GET /healthz",
       {.summary = "Liveness: answers at once, without looking at the store or the agent",
        .answer = schema<Liveness>(),
        .bare = true}},
      {"GET /api/v1/system/health",
       {.summary = "Health report: store, agent and host resources",
        .answer = schema<system::HealthReport>()}},
      {"GET /api/v1/system/storage",
       {.summary = "Storage information", .answer = schema<repository::StorageInfo>()}},
      {"GET /api/v1/system/events",
       {.summary = "System events, newest first",
        .query = {{"limit", "integer", "at most this many"}},
        .answer = schema<std::vector<domain::SystemEvent>>()}},
      {"POST /api/v1/system/actions/import-live",
       {.summary = "Takes the host's live units and port forwards into the store",
        .answer = schema<system::ImportResult>()}},
      {"GET /api/v1/system/pending-change",
       {.summary = "The NAT or access apply that waits for its confirmation, and the host's last "
                   "revert",
        .answer = schema<domain::PendingChangeView>()}},
      {"POST /api/v1/system/actions/confirm",
       {.summary = "Confirms the change that waits, so that the host keeps it",
        .body = schema<ConfirmChangeRequest>(),
        .answer = schema<domain::ConfirmedChange>()}},
      {"GET /api/v1/dashboard",
       {.summary = "Dashboard figures", .answer = schema<system::Dashboard>()}},
      {"GET /api/v1/nodes",
       {.summary = "Node list, stored records joined with the agent's live view",
        .description = "Without parameters the whole list; with any of them one page of it.",
        .query = {{"q", "string", "rows whose code, display name, host or subnet contain it"},
                  {"status", "string", "effective statuses, comma-separated or repeated"},
                  {"sort", "string",
                   "code, display_name, status or updated_at; \"-\" before it "
                   "for descending"},
                  {"limit", "integer", "a page of at most this many (1 to 1000)"},
                  {"cursor", "string", "where the previous page ended (its meta.next_cursor)"}},
        .answer = schema<std::vector<domain::NodeOverview>>()}},
      {"POST /api/v1/nodes", queued("Creates a node", schema<createNodeRequest>())},
      {"GET /api/v1/nodes/{node_id}",
       {.summary = "One node's details, without its password",
        .answer = schema<domain::NodeDetails>()}},
      {"GET /api/v1/nodes/{node_id}/logs",
       {.summary = "The node's log lines",
        .query = {{"source", "string", "where the lines come from, such as journal"},
                  {"limit", "integer", "at most this many lines"}},
        .answer = schema<domain::NodeLogs>()}},
      {"PATCH /api/v1/nodes/{node_id}",
       queued("Changes a node (a new code renames it)", schema<updateNodeRequest>())},
      {"DELETE /api/v1/nodes/{node_id}",
       queued("Archives (mode archive) or deletes a node", schema<archiveRequest>())},
      {"POST /api/v1/nodes/actions/start", bulkAction("Starts many nodes")},
      {"POST /api/v1/nodes/actions/stop", bulkAction("Stops many nodes")},
      {"POST /api/v1/nodes/actions/restart", bulkAction("Restarts many nodes")},
      {"POST /api/v1/nodes/{node_id}/actions/start", queued("Starts a node", nullptr)},
      {"POST /api/v1/nodes/{node_id}/actions/stop", queued("Stops a node", nullptr)},
      {"POST /api/v1/nodes/{node_id}/actions/restart", queued("Restarts a node", nullptr)},
      {"POST /api/v1/nodes/actions/import",
       {.summary = "Bulk import of up to 5000 nodes from CSV or a JSON list",
        .description =
            "CSV (Content-Type text/csv): a header row of the create request's keys, nested ones "
            "dotted (route.remote_subnet, monitor.enabled); code, display_name and host are "
            "required. JSON: a list of create requests, or {\"csv\": …} or {\"rows\": […]} with "
            "\"dry_run\". A dry run (the default; the query's dry_run outside an object) reports "
            "every row and creates nothing; dry_run false creates the valid rows in one "
            "transaction, one node.create job each.",
        .query = {{"dry_run", "boolean", "false creates the valid rows (CSV or a bare list)"}},
        .body = schema<ImportBody>(),
        .csv_body = true,
        .success = 202,
        .also_200 = true,
        .answer = schema<bulkimport::ImportReport>()}},
      {"GET /api/v1/nat/rules",
       {.summary = "Port forwards, stored and live",
        .answer = schema<std::vector<domain::NATRule>>()}},
      {"POST /api/v1/nat/rules", queued("Creates a port forward", schema<createNATRuleRequest>())},
      {"GET /api/v1/nat/rules/{nat_rule_id}",
       {.summary = "One port forward", .answer = schema<domain::NATRule>()}},
      {"PATCH /api/v1/nat/rules/{nat_rule_id}",
       queued("Changes a port forward", schema<updateNATRuleRequest>())},
      {"DELETE /api/v1/nat/rules/{nat_rule_id}",
       queued("Archives a port forward", schema<archiveRequest>())},
      {"GET /api/v1/nat/backups",
       {.summary = "The host's NAT table backups",
        .answer = schema<std::vector<domain::NATBackup>>()}},
      {"GET /api/v1/nat/actions/preview",
       {.summary = "Live and desired NAT table with their line diff",
        .answer = schema<nat::PreviewResult>()}},
      {"POST /api/v1/nat/actions/apply", queued("Queues a NAT apply", schema<applyNATRequest>())},
      {"POST /api/v1/nat/actions/rollback",
       queued("Queues a NAT rollback to a backup", schema<rollbackNATRequest>())},
      {"POST /api/v1/nat/actions/rollback-last",
       queued("Queues a NAT rollback to the latest backup", schema<applyNATRequest>())},
      {"GET /api/v1/network/interfaces",
       {.summary = "The host's interfaces",
        .answer = schema<std::vector<domain::NetworkInterface>>()}},
      {"GET /api/v1/network/access-policy",
       {.summary = "The access policy, without the Wi-Fi passphrase",
        .answer = schema<domain::NetworkAccessPolicy>()}},
      {"PUT /api/v1/network/access-policy",
       {.summary = "Replaces the access policy (an empty wifi_psk keeps the stored one)",
        .body = schema<updateNetworkAccessPolicyRequest>(),
        .answer = schema<domain::NetworkAccessPolicy>()}},
      {"GET /api/v1/network/access-policy/preview",
       {.summary = "The access policy's desired render",
        .answer = schema<network::PreviewResult>()}},
      {"POST /api/v1/network/access-policy/apply",
       queued("Queues an access apply", schema<applyNetworkAccessRequest>())},
      {"GET /api/v1/jobs",
       {.summary = "Jobs, newest first",
        .query = kActivityQuery,
        .answer = schema<std::vector<domain::Job>>()}},
      {"GET /api/v1/audit/logs",
       {.summary = "Audit entries, newest first",
        .query = kActivityQuery,
        .answer = schema<std::vector<domain::AuditLog>>()}},
      {"GET /api/v1/system/whoami",
       {.summary = "Who the caller is: its token's name and role (\"anonymous\" while the API is "
                   "open)",
        .answer = schema<WhoAmI>()}},
      {"GET /api/v1/system/tokens",
       {.summary = "The named API tokens, without their digests",
        .answer = schema<std::vector<TokenView>>()}},
      {"POST /api/v1/system/tokens",
       {.summary = "Makes a named token; the answer is the only one that carries the token",
        .body = schema<CreateTokenRequest>(),
        .success = 201,
        .answer = schema<TokenView>()}},
      {"DELETE /api/v1/system/tokens/{name}",
       {.summary = "Revokes a named token", .answer = schema<TokenView>()}},
      {"GET /api/v1/nodes/{node_id}/traffic",
       {.summary = "One node's traffic history over a range",
        .query = {{"range", "string", "1h, 24h (the default), 7d, 90d or 2y"}},
        .answer = schema<domain::NodeTraffic>()}},
      {"GET /api/v1/traffic/top",
       {.summary = "The busiest tunnels over a range",
        .query = {{"range", "string", "1h, 24h (the default), 7d, 90d or 2y"},
                  {"limit", "integer", "how many, 1 to 100 (10 by default)"}},
        .answer = schema<domain::TrafficTop>()}},
      {"GET /api/v1/system/export",
       {.summary = "The desired configuration as a signed document, secrets included",
        .description =
            "The snapshot document (nodes with service, route and monitor policy, port "
            "forwards, the access policy), its SHA-256 hash and, with SSTP_SNAPSHOT_SIGNING_KEY "
            "set, the HMAC-SHA-256 signature of the hash. Answered only over loopback or with "
            "the API token.",
        .answer = schema<ExportAnswer>()}},
      {"POST /api/v1/system/actions/restore",
       {.summary = "Restores an exported document or a history entry",
        .description =
            "Checks the hash, the signature (when the controller has a signing key) and every "
            "record (a forward the forward guard refuses needs force); dry_run answers the "
            "plan and writes nothing. Otherwise the plan is carried "
            "out in one transaction with the jobs it needs and one audit entry naming the hash. "
            "Mode merge (the default) never removes; replace also deletes nodes and archives "
            "forwards the document lacks. A refused document is answered 400 invalid_document "
            "with its problems, and nothing is written. Bodies up to 10 MiB.",
        .body = schema<RestoreBody>(),
        .success = 202,
        .also_200 = true,
        .answer = schema<recovery::RestoreOutcome>(),
        .more_errors = {"400 invalid_document"}}},
      {"GET /api/v1/system/history",
       {.summary = "The kept forms of the desired configuration, newest first",
        .answer = schema<std::vector<domain::ConfigHistoryEntry>>()}},
      {"GET /api/v1/system/history/{history_id}/diff",
       {.summary = "Line diff of a history entry against another or the configuration now",
        .description = "Secrets are masked.",
        .query = {{"against", "string", "another entry's id, or current (the default)"}},
        .answer = schema<history::HistoryDiff>()}},
      {"GET /metrics",
       {.summary = "The controller's metrics in the Prometheus text format 0.0.4",
        .description = "Served when the metrics are wired; it needs a token as the API does.",
        .answer = &text,
        .bare = true,
        .media_type = "text/plain; version=0.0.4"}},
      {"GET /api/v1/openapi.json",
       {.summary = "This document", .answer = &anyObject, .bare = true}},
  };
  return docs;
}

}  // namespace router
