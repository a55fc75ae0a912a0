// The recovery routes under /api/v1/system: the export of the desired configuration (its document
// with the secrets, so the guard answers it only to a caller it trusts with them), the restore of
// a document or of a history entry (200 with the plan for a dry run or a restore that changes
// nothing, 202 with the plan and the queued jobs otherwise, 400 "invalid_document" with the
// problems of a document that is refused), the history's entries and the line diff of one entry
// against another or the configuration now (404 "history_not_found" for an entry not kept).
#include <utility>

#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "storage/repository/errors.h"
#include "usecase/history/query_service.h"
#include "usecase/recovery/export_service.h"
#include "usecase/recovery/restore_service.h"

namespace router {
namespace {

using enum ErrorKind;
constexpr const base::Error* kNotFound = &repository::ErrNotFound;

// {"error":{"code":"invalid_document","message":…,"problems":[…]}}.
net::Response refused(const std::vector<std::string>& problems) {
  std::string message = "document refused: " + std::to_string(problems.size()) +
                        (problems.size() == 1 ? " problem: " : " problems, the first: ") +
                        problems.front();
  base::json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(response::kInvalidDocument);
  w.Key("message");
  w.String(message);
  w.Key("problems");
  base::json::Codec<std::vector<std::string>>::Write(w, problems);
  w.EndObject();
  w.EndObject();
  return response::WriteJSON(400, w.Take());
}

}  // namespace

std::vector<Route> RecoveryRoutes(const Dependencies& d) {
  auto history = d.History;
  auto restore = d.Restore;
  return {
      {"GET",
       "/api/v1/system/export",
       {{}, kStorageError},
       [exporter = d.Export](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(usecase::recovery::SealedDocument sealed, exporter->Export(r.ctx));
         base::json::Writer w;
         w.BeginObject();
         w.Key("document");
         w.Raw(sealed.text);
         w.Key("hash");
         w.String(sealed.hash);
         if (!sealed.signature.empty()) {
           w.Key("signature");
           w.String(sealed.signature);
         }
         w.EndObject();
         net::Response res = Data(r, w.str());
         res.headers.Set("Cache-Control", "no-store");  // it holds the secrets
         return res;
       }},
      {"POST",
       "/api/v1/system/actions/restore",
       {{{kNotFound, kHistoryNotFound}}, kStorageError},
       WithBody<RestoreRequest>([history, restore](net::Request& r, RestoreRequest& body)
                                    -> base::Result<net::Response> {
         if (body.document.text.empty() == body.history_id.empty()) {
           return response::writeError(400, response::kInvalidRequest,
                                       "give either document (with its hash and signature) or "
                                       "history_id");
         }
         auto mode = usecase::recovery::ParseRestoreMode(body.mode);
         if (!mode) return BadBody(mode.error());
         usecase::recovery::RestoreInput in{.document = std::move(body.document.text),
                                            .hash = body.hash,
                                            .signature = body.signature,
                                            .mode = *mode,
                                            .dry_run = body.dry_run,
                                            .force = body.force,
                                            .history_id = body.history_id};
         if (!body.history_id.empty()) {
           ASSIGN_OR_RETURN(auto kept, history->Get(r.ctx, body.history_id));
           in.document = std::move(kept.text);
           in.hash = kept.entry.Hash;
         }
         ASSIGN_OR_RETURN(auto outcome, restore->Restore(r.ctx, in));
         if (!outcome.problems.empty()) return refused(outcome.problems);
         const std::string data = base::json::Encode(outcome);
         if (outcome.audit_id.empty()) return Data(r, data);
         return response::WriteJSON(202, response::Envelope(data, r.headers.Get("X-Request-ID")));
       })},
      {"GET", "/api/v1/system/history", {{}, kStorageError}, Reading([history](net::Request& r) {
         return history->List(r.ctx);
       })},
      {"GET",
       "/api/v1/system/history/{history_id}/diff",
       {{{kNotFound, kHistoryNotFound}}, kStorageError},
       Reading([history](net::Request& r) {
         return history->Diff(r.ctx, r.PathValue("history_id"), r.QueryValue("against"));
       })},
  };
}

}  // namespace router
