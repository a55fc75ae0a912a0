// A named API token as the store keeps it: never the token itself, only its SHA-256 digest, so
// that a copy of the store file lets nobody in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

// The roles, from least to most: every read; reads and the node actions; everything.
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";

struct APIToken {
  std::string Name;    // unique, the key of the record
  std::string Role;    // kRoleViewer, kRoleOperator or kRoleAdmin
  std::string Digest;  // SHA-256 of the token, lower-case hex
  base::Time CreatedAt;
  std::string CreatedBy;                 // the actor that made it
  std::optional<base::Time> ExpiresAt;   // none: the token does not expire
  std::optional<base::Time> LastUsedAt;  // written at most once a minute
  std::int64_t Version = 0;

  static const base::json::Fields<APIToken>& JsonFields();
};

}  // namespace domain
