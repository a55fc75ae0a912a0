// The bodies and answers of the token routes (token_routes.cpp): a token to create, a stored
// token as the API shows it (never its digest; the token itself only in the answer to its
// creation), and who the caller is.
#pragma once

#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"
#include "domain/api_token.h"

namespace router {

struct CreateTokenRequest {
  std::string name, role;
  std::optional<base::Time> expires_at;
  static const base::json::Fields<CreateTokenRequest>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<CreateTokenRequest> f = {
        F("name", &CreateTokenRequest::name),
        F("role", &CreateTokenRequest::role),
        F("expires_at", &CreateTokenRequest::expires_at),
    };
    return f;
  }
};

// A stored token as the API shows it: everything but its digest, and, once only, the token.
struct TokenView {
  std::string name, role;
  std::string token;  // only in the answer to its creation
  base::Time created_at;
  std::string created_by;
  std::optional<base::Time> expires_at, last_used_at;

  static TokenView Of(const domain::APIToken& t) {
    return {.name = t.Name,
            .role = t.Role,
            .created_at = t.CreatedAt,
            .created_by = t.CreatedBy,
            .expires_at = t.ExpiresAt,
            .last_used_at = t.LastUsedAt};
  }
  static const base::json::Fields<TokenView>& JsonFields() {
    using base::json::F;
    using enum base::json::Presence;
    static const base::json::Fields<TokenView> f = {
        F("name", &TokenView::name),
        F("role", &TokenView::role),
        F("token", &TokenView::token, kOmitEmpty),
        F("created_at", &TokenView::created_at),
        F("created_by", &TokenView::created_by, kOmitEmpty),
        F("expires_at", &TokenView::expires_at, kNullWhenAbsent),
        F("last_used_at", &TokenView::last_used_at, kNullWhenAbsent),
    };
    return f;
  }
};

// Who the caller is. `open`: no token is needed, every caller is "anonymous" with every right.
struct WhoAmI {
  std::string name, role;
  bool open = false;
  static const base::json::Fields<WhoAmI>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<WhoAmI> f = {
        F("name", &WhoAmI::name),
        F("role", &WhoAmI::role),
        F("open", &WhoAmI::open),
    };
    return f;
  }
};

}  // namespace router
