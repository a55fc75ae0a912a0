// vpndeck: the controller. Serves the API and console and runs the job dispatcher until SIGINT
// or SIGTERM.
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/panel/app.h"
#include "base/log.h"
#include "base/signals.h"

int main() {
  // glibc gives each of up to 8 arenas per core to the threads that allocate at once; the
  // handlers' memory then stays spread over many arenas. One per core serves the 2-core hosts
  // this runs on with about 25 MiB less at the peak of concurrent node lists. Set before any
  // thread starts; MALLOC_ARENA_MAX in the environment still decides when given.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  }
  int status = EXIT_SUCCESS;
  {
    base::SignalContext stop({SIGINT, SIGTERM});
    auto logger = std::make_shared<base::Logger>();
    panelapp::App app(logger);
    base::Status result = app.Run(stop.ctx());
    if (!result) {
      logger->Error("panel exited with error", {{"err", result.error()}});
      status = EXIT_FAILURE;
    }
  }
  return status;
}
