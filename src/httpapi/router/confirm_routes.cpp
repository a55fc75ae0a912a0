// The routes of the change that waits for confirmation: what waits and until when (with the
// host's last revert), and the confirmation, which goes to the agent at once (409 "conflict"
// when there is nothing to confirm: nothing waits, the change has not reached the host yet, or
// the host reverted it already).
#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "usecase/safeguard/confirm_service.h"
#include "usecase/safeguard/pending_changes.h"

namespace router {

std::vector<Route> ConfirmRoutes(const Dependencies& d) {
  using enum ErrorKind;
  auto confirm = d.Confirm;
  return {
      {"GET", "/api/v1/system/pending-change", {{}, kStorageError},
       Reading([confirm](net::Request& r) { return confirm->Pending(r.ctx); })},
      {"POST", "/api/v1/system/actions/confirm",
       {{{&usecase::safeguard::ErrNothingToConfirm, kConflict}}, kAgentError},
       WithBody<ConfirmChangeRequest>(
           [confirm](net::Request& r, ConfirmChangeRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(auto confirmed, confirm->Confirm(r.ctx, body.job_id));
             return Encoded(r, confirmed);
           }),
       kAsksAgent},
  };
}

}  // namespace router
