// Duration texts as operators write them: a signed sequence of decimal numbers, each with a unit
// (ns, us, µs, ms, s, m, h), such as "1m30s", "250ms", "-5s", "1.5h"; a bare "0" is zero.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace config {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace config
