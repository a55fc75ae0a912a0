// Where the host-acting executor keeps and reads its files, and its clock: the settings every
// family of the system executor shares.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/log.h"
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
  // How long one second of an apply's confirm_within_sec lasts (HOSTKEEP_CONFIRM_SECOND_MS):
  // tests shorten it so that a revert fires within seconds.
  std::chrono::milliseconds ConfirmSecond{1000};
  // Where the executor tells what it works around (a batched host read that failed); nothing is
  // written when null.
  std::shared_ptr<const base::Logger> Logger;
};

}  // namespace agent
