#include "support/fake_nat_host.h"

#include <cstdlib>

#include "base/strings.h"
#include "nattext/nat_text.h"
#include "usecase/nat/live_rules.h"

namespace testsupport {

using usecase::port::Ctx;

namespace {
constexpr std::string_view kBackupPrefix = "fake://nat-backup-";
}  // namespace

void FakeNATHost::SetLiveRender(std::string text) {
  std::lock_guard lock(mu_);
  live_ = std::move(text);
}
std::string FakeNATHost::LiveRender() const {
  std::lock_guard lock(mu_);
  return live_;
}
void FakeNATHost::FailWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}
void FakeNATHost::FailListRules(bool fail) {
  std::lock_guard lock(mu_);
  fail_list_rules_ = fail;
}
void FakeNATHost::FailApplyWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_apply_ = std::move(message);
}
void FakeNATHost::IgnoreConfirmation(bool ignore) {
  std::lock_guard lock(mu_);
  ignore_confirmation_ = ignore;
}
std::vector<NATCall> FakeNATHost::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<NATCall> FakeNATHost::Calls(const std::string& command) const {
  std::vector<NATCall> out;
  for (NATCall& c : Calls()) {
    if (c.Command == command) out.push_back(std::move(c));
  }
  return out;
}

// The caller must hold mu_. The call is stored before the failure is tested, so a test also finds
// failed calls in Calls().
base::Status FakeNATHost::recordLocked(NATCall call) {
  calls_.push_back(std::move(call));
  if (fail_) return base::Fail(*fail_);
  return base::Ok();
}

base::Result<std::vector<domain::LiveNATRule>> FakeNATHost::ListNATRules(
    const Ctx&, const std::string& request_id) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(recordLocked({.Command = "list-nat-rules", .RequestID = request_id}));
  if (fail_list_rules_) return base::Fail("iptables-save -t nat: exit status 1");
  // The text is parsed again at each listing, so the rules follow whatever SetLiveRender, an apply
  // or a rollback left last.
  return usecase::nat::parseLiveNATRules(live_);
}

base::Result<std::vector<domain::NATBackup>> FakeNATHost::ListNATBackups(
    const Ctx&, const std::string& request_id) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(recordLocked({.Command = "list-nat-backups", .RequestID = request_id}));
  std::vector<domain::NATBackup> out;
  // The map is ordered by sequence number, so walking it backwards lists the newest backup first.
  // All entries carry the same creation time, so the order cannot be read from that.
  for (auto it = backups_.rbegin(); it != backups_.rend(); ++it) {
    std::string path = std::string(kBackupPrefix) + std::to_string(it->first);
    out.push_back({.Path = path, .Name = path, .CreatedAt = "2024-06-10T06:13:20Z"});
  }
  return out;
}

base::Result<domain::NATTableState> FakeNATHost::GetNATState(const Ctx&,
                                                                const std::string& request_id) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(recordLocked({.Command = "get-nat-state", .RequestID = request_id}));
  domain::NATTableState state{.LiveRender = live_, .LastAppliedRender = last_applied_};
  if (!backups_.empty()) {
    state.LatestBackupPath =
        std::string(kBackupPrefix) + std::to_string(backups_.rbegin()->first);
  }
  return state;
}

base::Result<domain::NATApplyOutcome> FakeNATHost::ApplyNAT(const Ctx&,
                                                             const std::string& request_id,
                                                             const std::string& snapshot_id,
                                                             const std::string& render,
                                                             const std::string& apply_mode,
                                                             std::int64_t confirm_within_sec) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(recordLocked({.Command = "apply-nat",
                                .RequestID = request_id,
                                .SnapshotID = snapshot_id,
                                .Render = render,
                                .ApplyMode = apply_mode,
                                .ConfirmWithinSec = confirm_within_sec}));
  if (fail_apply_) return base::Fail(*fail_apply_);
  std::string path;
  if (!base::TrimSpace(live_).empty()) {
    int seq = backups_.empty() ? 1 : backups_.rbegin()->first + 1;
    backups_[seq] = live_;
    path = std::string(kBackupPrefix) + std::to_string(seq);
  }
  live_ = base::TrimSpaceCopy(render);
  last_applied_ = live_;
  domain::NATApplyOutcome out{.ApplyResult = "succeeded",
                              .BackupPath = path,
                              .RulesApplied = nattext::countRuleLines(live_)};
  if (confirm_within_sec > 0 && !ignore_confirmation_) {
    out.RevertAt = FakeRevertAt(confirm_within_sec);
  }
  return out;
}

base::Result<domain::NATApplyOutcome> FakeNATHost::RollbackNAT(const Ctx&,
                                                                const std::string& request_id,
                                                                const std::string& backup_path) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(recordLocked(
      {.Command = "rollback-nat", .RequestID = request_id, .BackupPath = backup_path}));
  // Zero matches no backup, because numbering starts at 1. A path with another prefix keeps it,
  // and atoi gives it for a suffix that is not a number, so both end in "nat backup not found".
  int seq = 0;
  if (backup_path.empty()) {
    if (backups_.empty()) return base::Fail("no nat backup available");
    seq = backups_.rbegin()->first;
  } else if (backup_path.starts_with(kBackupPrefix)) {
    seq = std::atoi(backup_path.c_str() + kBackupPrefix.size());
  }
  auto it = backups_.find(seq);
  if (it == backups_.end()) return base::Fail("nat backup not found");
  // Copied, not moved, so the same backup can be loaded again. The table being replaced is not
  // backed up.
  live_ = base::TrimSpaceCopy(it->second);
  last_applied_ = live_;
  return domain::NATApplyOutcome{.ApplyResult = "rolled_back",
                                 .BackupPath = std::string(kBackupPrefix) + std::to_string(seq),
                                 .RulesApplied = nattext::countRuleLines(live_)};
}

}  // namespace testsupport
