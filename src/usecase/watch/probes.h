// The DNS and TCP checks of one pass, run on a few threads of their own (never on the
// dispatcher's, never inside a store transaction), at most `concurrency` at a time, so that a
// pass over thousands of servers that time out takes seconds, not hours.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "usecase/port/reachability.h"

namespace usecase::watch {

// What to check of one node's server. The TCP check connects to the first addresses the host
// resolves to; without DNS check a name that does not resolve fails the TCP check.
struct ProbeRequest {
  std::string host;
  std::int64_t port = 443;
  bool dns = false;
  bool tcp = false;
};

// Absent: the check did not run (its flag is off, or the name did not resolve).
struct ProbeResult {
  std::optional<bool> dns_ok;
  std::optional<bool> tcp_ok;
};

std::vector<ProbeResult> runProbes(const base::ContextPtr& ctx, port::Reachability& reach,
                                   const std::vector<ProbeRequest>& requests,
                                   std::size_t concurrency, std::chrono::milliseconds timeout);

}  // namespace usecase::watch
