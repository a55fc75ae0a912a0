// The roles a named API token carries, from least to most: "viewer" reads, "operator" also
// starts, stops and restarts nodes and reads their logs and the NAT preview, "admin" may do
// everything, tokens included. Which route needs which role is the route table's (route_roles.h).
#pragma once

#include <optional>
#include <string_view>

namespace usecase::token {

enum class Role { kViewer = 0, kOperator = 1, kAdmin = 2 };

// "viewer", "operator" or "admin"; nullopt for any other text (letter case counts).
std::optional<Role> ParseRole(std::string_view name);
std::string_view RoleName(Role role);

// Whether a caller holding `held` may do what needs `needed`.
inline bool Permits(Role held, Role needed) {
  return static_cast<int>(held) >= static_cast<int>(needed);
}

}  // namespace usecase::token
