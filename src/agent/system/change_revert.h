// What puts the host back when a change that waited for confirmation is not confirmed in time
// (confirm_window.h). The restore is the one a failed load gets: the text saved right before the
// change, loaded with iptables-restore, with an empty section for each table the change may
// have created (restoreTextFor). A NAT change's state file "nat.rules" then holds the restored
// table, as after a rollback; an access change in "wifi_ap" mode also stops the access point it
// started, as a failed access apply does.
#pragma once

#include <memory>

#include "agent/confirm/confirm_window.h"
#include "agent/system/command_runner.h"
#include "agent/system/system_executor_config.h"

namespace agent {

ConfirmWindow::Restore systemRevert(const SystemExecutorConfig& cfg,
                                    std::shared_ptr<CommandRunner> runner);

// The window of the host-acting executor, its state kept in "pending-change" under the state
// directory.
std::shared_ptr<ConfirmWindow> newSystemConfirmWindow(const SystemExecutorConfig& cfg,
                                                      std::shared_ptr<CommandRunner> runner);

}  // namespace agent
