// The host-acting executor: the three executor families acting on this host through unit files,
// systemctl, journalctl, ip, iw, the packet-filter tools, hostapd, dnsmasq, /proc and /sys.
// Every host tool is started through the one CommandRunner (argument vectors, never a shell),
// under the request's context, so a request that ends kills its tools. No lock is held over host
// changes: requests run side by side, and that at most one NAT or access apply runs at a time
// rests on vpndeck, which sends them one by one. The only lock guards the interface
// counter samples of the host metrics.
#pragma once

#include <memory>

#include "agent/server/executor.h"
#include "agent/system/command_runner.h"
#include "agent/system/system_executor_config.h"

namespace agent {

// The three families over one configuration and one runner.
Executors NewSystemExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner);

}  // namespace agent
