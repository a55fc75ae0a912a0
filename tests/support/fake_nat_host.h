// An in-process NAT table for the use-case tests: implements the NAT host interface of the use
// cases (usecase/port/host.h) the way the agent's memory executor does. The live table is a
// text (a render after an apply, or whatever a test sets, such as a real save tool's output);
// its rules are what the agent's NAT text reader finds in it. An apply backs up a non-empty
// table as "fake://nat-backup-<n>" and loads the render; a rollback loads a backup. An apply with
// confirmation answers the revert time FakeRevertAt gives, and reverts nothing by itself. A test
// can fail every call or only the next apply, and look at the calls made.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usecase/port/host.h"

namespace testsupport {

// The revert time the fake hosts answer for an apply with confirmation: that many seconds after
// 2030-01-01T00:00:00Z.
inline base::Time FakeRevertAt(std::int64_t confirm_within_sec) {
  return base::Time::FromUnix(1893456000 + confirm_within_sec);
}

struct NATCall {
  std::string Command;  // list-nat-rules, list-nat-backups, get-nat-state, apply-nat, rollback-nat
  std::string RequestID;
  std::string SnapshotID, Render, ApplyMode;  // apply-nat
  std::int64_t ConfirmWithinSec = 0;          // apply-nat
  std::string BackupPath;                     // rollback-nat
};

class FakeNATHost final : public usecase::port::NATHost {
 public:
  void SetLiveRender(std::string text);
  std::string LiveRender() const;
  // Every call fails with this text while set.
  void FailWith(std::optional<std::string> message);
  // Only list-nat-rules fails while set.
  void FailListRules(bool fail);
  // Only apply-nat fails, with this text, while set: the host refusing a render.
  void FailApplyWith(std::optional<std::string> message);
  // While set, an apply with confirmation answers no revert time, as an agent that does not
  // know confirm_within_sec would.
  void IgnoreConfirmation(bool ignore);
  std::vector<NATCall> Calls() const;
  // The calls of one command.
  std::vector<NATCall> Calls(const std::string& command) const;

  base::Result<std::vector<domain::LiveNATRule>> ListNATRules(const usecase::port::Ctx&,
                                                            const std::string& request_id) override;
  base::Result<std::vector<domain::NATBackup>> ListNATBackups(
      const usecase::port::Ctx&, const std::string& request_id) override;
  base::Result<domain::NATTableState> GetNATState(const usecase::port::Ctx&,
                                                     const std::string& request_id) override;
  base::Result<domain::NATApplyOutcome> ApplyNAT(const usecase::port::Ctx&,
                                                  const std::string& request_id,
                                                  const std::string& snapshot_id,
                                                  const std::string& render,
                                                  const std::string& apply_mode,
                                                  std::int64_t confirm_within_sec) override;
  base::Result<domain::NATApplyOutcome> RollbackNAT(const usecase::port::Ctx&,
                                                     const std::string& request_id,
                                                     const std::string& backup_path) override;

 private:
  base::Status recordLocked(NATCall call);

  mutable std::mutex mu_;
  std::string live_;
  std::string last_applied_;
  std::map<int, std::string> backups_;  // by sequence number
  std::optional<std::string> fail_;
  bool fail_list_rules_ = false;
  std::optional<std::string> fail_apply_;
  bool ignore_confirmation_ = false;
  std::vector<NATCall> calls_;
};

}  // namespace testsupport
