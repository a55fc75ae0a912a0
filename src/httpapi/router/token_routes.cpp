// The named API tokens under /api/v1/system/tokens: the list (never a digest), creating one
// (201 with the token itself, the one answer that ever carries it, marked not to be stored by
// any cache) and revoking one; and /api/v1/system/whoami, the caller's own token name and role.
#include <algorithm>
#include <optional>
#include <string>

#include "domain/actor.h"
#include "httpapi/router/route_table.h"
#include "httpapi/router/token_records.h"
#include "storage/repository/errors.h"
#include "usecase/token/principal.h"
#include "usecase/token/token_service.h"

namespace router {

std::vector<Route> TokenRoutes(const Dependencies& d) {
  using enum ErrorKind;
  auto tokens = d.Tokens;
  return {
      {"GET",
       "/api/v1/system/whoami",
       {{}, kStorageError},
       Reading([](net::Request& r) -> base::Result<WhoAmI> {
         // Without a principal the request did not pass the guard: nothing asks for a token.
         auto who = usecase::token::PrincipalOf(r.ctx).value_or(usecase::token::Principal{
             std::string(domain::kActorAnonymous), usecase::token::Role::kAdmin});
         return WhoAmI{.name = who.name,
                       .role = std::string(usecase::token::RoleName(who.role)),
                       .open = who.name == domain::kActorAnonymous};
       })},
      {"GET",
       "/api/v1/system/tokens",
       {{}, kStorageError},
       Reading([tokens](net::Request& r) -> base::Result<std::vector<TokenView>> {
         ASSIGN_OR_RETURN(auto stored, tokens->List(r.ctx));
         std::vector<TokenView> views;
         std::transform(stored.begin(), stored.end(), std::back_inserter(views), TokenView::Of);
         return views;
       })},
      {"POST",
       "/api/v1/system/tokens",
       {{{&usecase::token::ErrTokenExists, kTokenExists}}, kInvalidRequest},
       WithBody<CreateTokenRequest>(
           [tokens](net::Request& r, CreateTokenRequest& body) -> base::Result<net::Response> {
             ASSIGN_OR_RETURN(auto created, tokens->Create(r.ctx, {.name = body.name,
                                                                   .role = body.role,
                                                                   .expires_at = body.expires_at}));
             TokenView view = TokenView::Of(created.token);
             view.token = std::move(created.secret);
             net::Response res = response::WriteJSON(
                 201, response::Envelope(base::json::Encode(view), r.headers.Get("X-Request-ID")));
             res.headers.Set("Cache-Control", "no-store");
             return res;
           })},
      {"DELETE",
       "/api/v1/system/tokens/{name}",
       {{{&repository::ErrNotFound, kTokenNotFound},
         {&usecase::token::ErrLastAdmin, kLastAdminToken},
         {&usecase::token::ErrEnvToken, kInvalidRequest}},
        kStorageError},
       Reading([tokens](net::Request& r) -> base::Result<TokenView> {
         ASSIGN_OR_RETURN(auto revoked, tokens->Revoke(r.ctx, r.PathValue("name")));
         return TokenView::Of(revoked);
       })},
  };
}

}  // namespace router
