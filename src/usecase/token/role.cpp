#include "usecase/token/role.h"

#include "domain/api_token.h"

namespace usecase::token {

std::optional<Role> ParseRole(std::string_view name) {
  if (name == domain::kRoleViewer) return Role::kViewer;
  if (name == domain::kRoleOperator) return Role::kOperator;
  if (name == domain::kRoleAdmin) return Role::kAdmin;
  return std::nullopt;
}

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kViewer:
      return domain::kRoleViewer;
    case Role::kOperator:
      return domain::kRoleOperator;
    case Role::kAdmin:
      return domain::kRoleAdmin;
  }
  return domain::kRoleViewer;
}

}  // namespace usecase::token
