/*
 * Builds the node, NAT and access executors from one configuration and one shared runner, after
 * filling in the system clock when none is given, so that all three get a clock.
 */
#include "agent/system/system_executor.h"

#include "agent/system/access_executor.h"
#include "agent/system/nat_executor.h"
#include "agent/system/node_executor.h"

namespace agent {

Executors NewSystemExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner) {
  if (!cfg.Clock) cfg.Clock = std::make_shared<base::SystemClock>();
  return Executors{.nodes = std::make_shared<SystemNodeExecutor>(cfg, runner),
                   .nat = std::make_shared<SystemNATExecutor>(cfg, runner),
                   .access = std::make_shared<SystemAccessExecutor>(cfg, runner)};
}

}  // namespace agent
