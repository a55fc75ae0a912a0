// The system's change route, the live import, and publishSnapshot, the one way every changing
// route asks for a snapshot. The import takes no body (whatever is sent is not read), answers 200
// with its counts and asks for a snapshot with the reason "system.import_live"; any failure
// answers 500 "import_failed" with the error's full text and publishes nothing.
#include "httpapi/response/response.h"
#include "httpapi/router/router.h"
#include "net/router.h"
#include "usecase/system/import_service.h"

namespace router {

void publishSnapshot(const Dependencies& deps, const std::string& reason) {
  if (deps.SnapshotPublisher) deps.SnapshotPublisher->PublishAsync(reason);
}

void registerSystemActionRoutes(net::Router& mux, const Dependencies& deps) {
  mux.Handle("POST", "/api/v1/system/actions/import-live", [deps](net::Request& r) {
    if (!deps.SystemImport) {
      return response::writeError(503, response::kNotAvailable,
                                  "the live import is not available in this build of vpndeck yet");
    }
    auto result = deps.SystemImport->ImportLive(r.ctx);
    if (!result) {
      return response::writeError(500, response::kImportFailed, result.error().Text());
    }
    publishSnapshot(deps, snapshot_reason::kImportLive);
    return response::WriteData(r, base::json::Encode(*result));
  });
}

}  // namespace router
