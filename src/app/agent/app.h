// The agent program's wiring: reads its configuration, chooses the executor and serves the
// command socket until the run context ends.
#pragma once

#include <memory>

#include "agent/server/executor.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"

namespace hostkeep {

// "memory" in any letter case (and nothing else: not " memory", not "mem") selects the memory
// executor, which simulates the host; anything else the host-acting executor over the
// configuration's directories, used as given, which logs to `logger` when one is given.
agent::Executors ChooseExecutor(const config::AgentConfig& cfg,
                                std::shared_ptr<const base::Logger> logger = nullptr);

class App {
 public:
  explicit App(std::shared_ptr<const base::Logger> logger) : logger_(std::move(logger)) {}
  // Serves until `ctx` ends (then shuts down within 5 seconds) or listening fails.
  base::Status Run(const base::ContextPtr& ctx);

 private:
  std::shared_ptr<const base::Logger> logger_;
};

}  // namespace hostkeep
