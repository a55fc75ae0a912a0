// hostkeep: the root agent. Serves the command protocol on a Unix socket until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <memory>

#include "app/agent/app.h"
#include "base/allocator.h"
#include "base/log.h"
#include "base/signals.h"

int main() {
  base::KeepLargeBlocksInOneArena();  // before any thread starts
  int status = EXIT_SUCCESS;
  {
    base::SignalContext stop({SIGINT, SIGTERM});
    auto logger = std::make_shared<base::Logger>();
    hostkeep::App app(logger);
    base::Status result = app.Run(stop.ctx());
    if (!result) {
      logger->Error("agent exited with error", {{"err", result.error()}});
      status = EXIT_FAILURE;
    }
  }
  return status;
}
