// The host-acting NAT family: reads the packet filter's `nat` table with iptables-save, loads a
// NAT rules render with iptables-restore after a dry run, keeps a backup of the table as it was
// before every apply ("nat-backups" under the state directory), restores that backup when the
// load fails, and remembers the last loaded render in the state file "nat.rules". No lock: the
// vpndeck sends applies and rollbacks one at a time; the state file and backups are replaced
// by rename, so a concurrent reader sees whole files.
//
// An apply that carries confirm_within_sec waits in the confirmation window (confirm_window.h)
// once it has loaded: unless confirmed in time the window loads the backup again. While a
// change waits, applies and rollbacks are refused.
//
// Rollbacks are confined to the backup directory: a path outside it, a ".." that climbs out of
// it, or a link that leads out of it is refused ("backup path is outside managed nat backup dir").
// Errors name the failed step ("iptables-restore --test: exit status 1"); what is done stays done,
// except that a failed load is undone from the backup.
#pragma once

#include <memory>
#include <string>

#include "agent/confirm/confirm_window.h"
#include "agent/server/executor.h"
#include "agent/system/command_runner.h"
#include "agent/system/system_executor_config.h"

namespace agent {

class SystemNATExecutor final : public NATExecutor {
 public:
  // Without a window an apply that asks for confirmation fails.
  SystemNATExecutor(SystemExecutorConfig cfg, std::shared_ptr<CommandRunner> runner,
                    std::shared_ptr<ConfirmWindow> window = nullptr);

  base::Result<protocol::NATStateResult> GetNATState(const Ctx& ctx) override;
  base::Result<List<protocol::NATRule>> ListNATRules(const Ctx& ctx) override;
  base::Result<List<protocol::NATBackup>> ListNATBackups(const Ctx& ctx) override;
  base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx& ctx,
                                                  const protocol::ApplyNATPayload& p) override;
  base::Result<protocol::NATApplyResult> RollbackNAT(
      const Ctx& ctx, const protocol::RollbackNATPayload& p) override;

  std::string natStatePath() const;
  std::string natBackupDir() const;

  // The backup a rollback may read: the newest one for an empty value, else the value confined
  // to the backup directory (a relative value keeps only its last element). Empty when there is
  // no backup at all.
  base::Result<std::string> resolveNATBackupPath(std::string_view value) const;

 private:
  base::Result<std::string> latestNATBackupPath() const;
  base::Result<std::string> writeNATBackup(std::string_view text,
                                           std::string_view snapshot_id) const;

  SystemExecutorConfig cfg_;
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<ConfirmWindow> window_;
};

// "iptables_restore" or "statefile" as written in a payload: trimmed, lower-cased, "-" as "_";
// empty means "iptables_restore".
std::string normalizeApplyMode(std::string_view mode);

}  // namespace agent
