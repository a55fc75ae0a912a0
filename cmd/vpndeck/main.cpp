// vpndeck: the controller. Serves the API and console and runs the job dispatcher until SIGINT
// or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <memory>

#include "app/panel/app.h"
#include "base/allocator.h"
#include "base/log.h"
#include "base/signals.h"

int main() {
  base::KeepLargeBlocksInOneArena();  // before any thread starts
  int status = EXIT_SUCCESS;
  {
    base::SignalContext stop({SIGINT, SIGTERM});
    auto logger = std::make_shared<base::Logger>();
    vpndeck::App app(logger);
    base::Status result = app.Run(stop.ctx());
    if (!result) {
      logger->Error("panel exited with error", {{"err", result.error()}});
      status = EXIT_FAILURE;
    }
  }
  return status;
}
