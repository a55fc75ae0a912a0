// How the tunnel watch reaches a node's SSTP server from this host: name resolution and a TCP
// connect. vpndeck wires the system resolver and sockets (usecase/watch/system_reachability.h);
// tests give loopback servers and names under ".invalid", which never resolve. Errors say why
// the server was not reached and are only recorded, never returned to an API caller. Safe for
// concurrent use: the watch calls from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace usecase::port {

class Reachability {
 public:
  virtual ~Reachability() = default;
  // The addresses `host` resolves to; a literal IPv4 or IPv6 address resolves to itself.
  virtual base::Result<std::vector<std::string>> Resolve(const base::ContextPtr& ctx,
                                                         const std::string& host) = 0;
  // Ok once a TCP connection to `address` (a literal) and `port` is accepted within `timeout`;
  // the connection is closed at once.
  virtual base::Status Connect(const base::ContextPtr& ctx, const std::string& address,
                               std::int64_t port, std::chrono::milliseconds timeout) = 0;
};

}  // namespace usecase::port
