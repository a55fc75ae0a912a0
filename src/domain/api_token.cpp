#include "domain/api_token.h"

namespace domain {

using base::json::F;
using base::json::Fields;
using enum base::json::Presence;

const Fields<APIToken>& APIToken::JsonFields() {
  static const Fields<APIToken> f = {
      F("name", &APIToken::Name),
      F("role", &APIToken::Role),
      F("digest", &APIToken::Digest),
      F("created_at", &APIToken::CreatedAt),
      F("created_by", &APIToken::CreatedBy, kOmitEmpty),
      F("expires_at", &APIToken::ExpiresAt, kNullWhenAbsent),
      F("last_used_at", &APIToken::LastUsedAt, kNullWhenAbsent),
      F("version", &APIToken::Version),
  };
  return f;
}

}  // namespace domain
