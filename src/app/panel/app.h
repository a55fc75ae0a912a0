// vpndeck program's wiring and lifecycle: opens and migrates the store, seeds it from the
// discovery inventory, builds the repositories, the agent client and the services, then runs the
// HTTP server, the job dispatcher and the tunnel watch side by side until the run context ends or
// the server or the dispatcher fails.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace vpndeck {

class App {
 public:
  explicit App(std::shared_ptr<const base::Logger> logger) : logger_(std::move(logger)) {}
  // Returns nothing after a graceful stop (SIGINT/SIGTERM cancel `ctx`), or the first fatal
  // error: "open storage: …", "bootstrap discovery inventory: …", the listen failure, a failed
  // dispatch pass, or the shutdown's deadline error.
  base::Status Run(const base::ContextPtr& ctx);

 private:
  std::shared_ptr<const base::Logger> logger_;
};

}  // namespace vpndeck
