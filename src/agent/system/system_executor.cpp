#include "agent/system/system_executor.h"

#include "agent/system/access_executor.h"
#include "agent/system/change_revert.h"
#include "agent/system/nat_executor.h"
#include "agent/system/node_executor.h"

namespace agent {

Executors NewSystemExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner) {
  if (!cfg.Clock) cfg.Clock = std::make_shared<base::SystemClock>();
  // One window for both families: one change waits at a time, whichever family made it.
  std::shared_ptr<ConfirmWindow> window = newSystemConfirmWindow(cfg, runner);
  return Executors{.nodes = std::make_shared<SystemNodeExecutor>(cfg, runner),
                   .nat = std::make_shared<SystemNATExecutor>(cfg, runner, window),
                   .access = std::make_shared<SystemAccessExecutor>(cfg, runner, window),
                   .changes = window};
}

}  // namespace agent
