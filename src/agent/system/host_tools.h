// Small helpers around the CommandRunner shared by the executor families.
#pragma once

#include <string>
#include <string_view>

#include "agent/system/command_runner.h"
#include "base/error.h"

namespace agent {

// "<prefix>: <the tool's failure>" (the output is not included).
inline base::Error toolFailure(std::string prefix, const CommandOutput& out) {
  return base::Wrap(std::move(prefix), *out.error);
}

// True when an executable file called `name` is on the search path (PATH); a name with a slash
// is checked as it is.
bool onSearchPath(std::string_view name);

}  // namespace agent
