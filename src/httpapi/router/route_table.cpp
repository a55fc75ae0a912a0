#include "httpapi/router/route_table.h"

#include "httpapi/router/route_roles.h"
#include "httpapi/router/api_document.h"
#include "net/router.h"
#include "usecase/port/host_busy.h"
#include "usecase/token/principal.h"

namespace router {

ErrorAnswer AnswerFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidRequest:
      return {400, response::kInvalidRequest};
    case ErrorKind::kNodeExists:
      return {409, response::kNodeExists};
    case ErrorKind::kNodeNotFound:
      return {404, response::kNodeNotFound};
    case ErrorKind::kNATRuleNotFound:
      return {404, response::kNATRuleNotFound};
    case ErrorKind::kVersionMismatch:
      return {409, response::kVersionMismatch};
    case ErrorKind::kStorageError:
      return {500, response::kStorageError};
    case ErrorKind::kStorageUnavailable:
      return {503, response::kStorageError};
    case ErrorKind::kAgentError:
      return {500, response::kAgentError};
    case ErrorKind::kAgentBusy:
      return {503, response::kAgentBusy};
    case ErrorKind::kImportFailed:
      return {500, response::kImportFailed};
    case ErrorKind::kConflict:
      return {409, response::kConflict};
    case ErrorKind::kTokenExists:
      return {409, response::kTokenExists};
    case ErrorKind::kTokenNotFound:
      return {404, response::kTokenNotFound};
    case ErrorKind::kLastAdminToken:
      return {409, response::kLastAdminToken};
    case ErrorKind::kHistoryNotFound:
      return {404, response::kHistoryNotFound};
  }
  return {500, response::kStorageError};
}

ErrorKind ErrorRow::KindOf(const base::Error& err) const {
  // A read refused at once for a busy or stalled agent: the client is to come back, whatever
  // the route.
  if (base::Is(err, usecase::port::ErrHostBusy) || base::Is(err, usecase::port::ErrHostLate)) {
    return ErrorKind::kAgentBusy;
  }
  // The first match wins: when an error wraps two listed sentinels, the earlier pair decides.
  for (const auto& [sentinel, kind] : known) {
    if (base::Is(err, *sentinel)) return kind;
  }
  return otherwise;
}

net::Response BadBody(const base::Error& err) {
  const ErrorAnswer a = AnswerFor(ErrorKind::kInvalidRequest);
  return response::writeError(a.status, a.code, err.Text());
}

net::Response ErrorResponse(const ErrorRow& row, const base::Error& err) {
  const ErrorAnswer a = AnswerFor(row.KindOf(err));
  return response::writeError(a.status, a.code, err.Text());
}

namespace {

// 403 unless the request's principal holds `needed`. A request without one has not come through
// the guard (the router alone, in-process), which is what lets every caller in.
std::optional<net::Response> refusedRole(const net::Request& r, usecase::token::Role needed) {
  auto who = usecase::token::PrincipalOf(r.ctx);
  if (!who || usecase::token::Permits(who->role, needed)) return std::nullopt;
  return response::writeError(403, response::kForbidden,
                              "the role " + std::string(usecase::token::RoleName(who->role)) +
                                  " of token \"" + who->name + "\" may not do this: it needs " +
                                  std::string(usecase::token::RoleName(needed)));
}

}  // namespace

void Register(net::Router& mux, std::vector<Route> routes) {
  for (Route& route : routes) {
    net::Handler handler =
        [errors = std::move(route.errors), serve = std::move(route.serve),
         needed = RequiredRole(route.method, route.pattern)](net::Request& r) -> net::Response {
      if (auto refused = refusedRole(r, needed)) return std::move(*refused);
      auto answer = serve(r);
      if (!answer) return ErrorResponse(errors, answer.error());
      return std::move(answer).value();
    };
    if (route.asks == Asks::kAgent) {
      mux.HandleSlow(route.method, route.pattern, std::move(handler));
    } else {
      mux.Handle(route.method, route.pattern, std::move(handler));
    }
  }
}

std::vector<Route> APIRoutes(const Dependencies& deps) {
  std::vector<Route> all;
  for (auto table :
       {SystemRoutes, ConfirmRoutes, NodeRoutes, NATRoutes, NetworkRoutes, ActivityRoutes,
        TokenRoutes, TrafficRoutes, RecoveryRoutes, ImportRoutes}) {
    for (Route& route : table(deps)) all.push_back(std::move(route));
  }
  // The document covers the metrics page too, which New serves beside these when it is wired.
  std::vector<Route> documented = all;
  for (Route& route : MetricsRoutes(deps)) documented.push_back(std::move(route));
  all.push_back(DocumentRoute(documented));
  return all;
}

}  // namespace router
