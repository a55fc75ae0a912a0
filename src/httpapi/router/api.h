// vpndeck's route table: the JSON API under /api/v1/ (route_table.h and the resource
// files), the liveness answer at /healthz and the console page at every other GET path.
#pragma once

#include <cstdint>
#include <string_view>

#include "httpapi/router/dependencies.h"
#include "net/http.h"

namespace router {

// Request bodies of the API are a few KiB: 1 MiB at most, but for the two routes that take a
// whole configuration or a file of nodes, the restore and the bulk import, 10 MiB.
inline constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
inline constexpr std::uint64_t kMaxUploadBodyBytes = 10 << 20;
// The body limit of a request to `target` (its path and query as sent).
std::uint64_t BodyLimitOf(std::string_view target);

// The HTTP handler holding the route table, with the requests it answers without blocking.
// Every service of `deps` must be set.
net::Service New(Dependencies deps);

}  // namespace router
