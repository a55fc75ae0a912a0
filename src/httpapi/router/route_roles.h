// Which role each API route needs: one line per route (method and pattern as the route table
// registers them) in route_roles.cpp, the one place where access is decided. Register
// (route_table.h) refuses a request whose token's role is below its route's with 403
// "forbidden"; a route that has no line needs "admin", so a route added without one is closed
// rather than open, and the route table's tests fail until it gets its line.
#pragma once

#include <optional>
#include <string_view>

#include "usecase/token/role.h"

namespace router {

struct RouteRole {
  std::string_view method;
  std::string_view pattern;
  usecase::token::Role role;
};

// The line of the route, if it has one.
std::optional<usecase::token::Role> RoleOf(std::string_view method, std::string_view pattern);
// The role that a request of `method` to `pattern` needs: its line's, else admin.
usecase::token::Role RequiredRole(std::string_view method, std::string_view pattern);

}  // namespace router
