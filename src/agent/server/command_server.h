// The agent's command server: the command protocol on a Unix socket. It decodes each command's
// envelope and payload, calls one operation of the executor family the command belongs to with
// the request's context (which ends when the client goes away), and answers with the result or
// an error code fixed per route. Requests run side by side; the server itself holds no lock.
// It owns the socket file's life.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/server/executor.h"
#include "agent/server/peer_policy.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "net/http.h"
#include "net/router.h"

namespace agent {

class Server {
 public:
  // Every family must be set: which executor serves the host is the program's choice, not the
  // server's.
  static std::unique_ptr<Server> New(std::shared_ptr<const base::Logger> logger,
                                     std::string socket_path, Executors executors);
  // All families served by `executor`, which must be set.
  static std::unique_ptr<Server> New(std::shared_ptr<const base::Logger> logger,
                                     std::string socket_path, std::shared_ptr<Executor> executor);

  // Lets only the peers `policy` allows send requests; others get 403 and a warning in the log.
  // Without a policy every local peer that can open the socket is served. Call before Run.
  void AcceptPeers(PeerPolicy policy) { peers_ = std::move(policy); }

  // Serves until `ctx` ends, then shuts down gracefully within 5 seconds. Creates the socket's
  // directory, replaces a stale socket file and removes the socket file whichever way it ends.
  // Errors: "create socket dir: …", "listen unix socket: …", or the shutdown's error.
  base::Status Run(const base::ContextPtr& ctx);

  // The route table, for serving requests without a socket (tests, benchmarks).
  const net::Router& Routes() const { return router_; }

 private:
  Server(std::shared_ptr<const base::Logger> logger, std::string socket_path, Executors executors);
  void registerRoutes();

  std::shared_ptr<const base::Logger> logger_;
  std::string socket_path_;
  Executors executors_;
  std::optional<PeerPolicy> peers_;
  net::Router router_;
};

}  // namespace agent
