// The host-acting executor: the three executor families acting on this host through unit files,
// systemctl, journalctl, ip, iw, the packet-filter tools, hostapd, dnsmasq, /proc and /sys.
// Every host tool is started through the one CommandRunner (argument vectors, never a shell),
// under the request's context, so a request that ends kills its tools. No lock is held over host
// changes: requests run side by side, and that at most one NAT or access apply runs at a time
// rests on the controller, which sends them one by one. The only lock guards the interface
// counter samples of the host metrics.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/server/command_runner.h"
#include "agent/server/executor.h"
#include "base/time.h"

namespace agent {

struct SystemExecutorConfig {
  std::string SystemdUnitsDir;   // node unit files
  std::string MonitorConfigDir;  // one monitor config file per node
  std::string ManagedStateDir;   // route state, NAT and access state and backups, access point
  // The tunnel client the node units start (their start line names /usr/sbin/sstpc). When a unit
  // fails to start and this file is missing, the failure says so; tests point it elsewhere.
  std::string SSTPClientPath = "/usr/sbin/sstpc";
  // Where the kernel's files are read; tests point these at trees of their own.
  std::string ProcDir = "/proc";
  std::string SysClassNetDir = "/sys/class/net";
  // Dates backups and interface samples; the system clock when null.
  std::shared_ptr<const base::Clock> Clock;
  // The processor sampling window of get-host-metrics.
  std::chrono::milliseconds CPUSampleInterval{1000};
};

// The three families over one configuration and one runner.
Executors NewSystemExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner);

}  // namespace agent
