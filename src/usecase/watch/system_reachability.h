// The host's own resolver and sockets as the watch's Reachability: getaddrinfo for names
// (names under ".invalid" are refused without asking, as that domain never resolves), a
// non-blocking connect with poll for TCP. The context's end cuts a connect short.
#pragma once

#include "usecase/port/reachability.h"

namespace usecase::watch {

class SystemReachability final : public port::Reachability {
 public:
  base::Result<std::vector<std::string>> Resolve(const base::ContextPtr& ctx,
                                                 const std::string& host) override;
  base::Status Connect(const base::ContextPtr& ctx, const std::string& address, std::int64_t port,
                       std::chrono::milliseconds timeout) override;
};

}  // namespace usecase::watch
