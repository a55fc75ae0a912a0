#include "agent/system/nat_executor.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/protocol/nat_render.h"
#include "agent/system/backup_names.h"
#include "agent/system/files.h"
#include "agent/system/host_tools.h"
#include "agent/system/packet_filter.h"
#include "base/strings.h"

namespace agent {

using namespace protocol;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIptablesRestoreMode = "iptables_restore";
constexpr std::string_view kStateFileMode = "statefile";

// Lexically cleaned, absolute, without a trailing slash.
base::Result<std::string> absoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Error(ec.message());
  // Purely textual: "/var/x/../y/" becomes "/var/y" without a look at the disk. Links are not
  // resolved, which is why resolveNATBackupPath checks the real path as well.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The last element of a path, as the text after its last slash once trailing slashes are gone.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The restore tool's failure; when its output blames a line, the line of `render` it refused
// comes first ("render line 3 failed (-A PREROUTING …): exit status 2"), so that the operator
// and the controller can tell which rule it was.
base::Error restoreCause(const CommandOutput& out, std::string_view render) {
  // Call this only for a failed command, as the error is dereferenced. When no line is blamed, the
  // tool's failure is returned unchanged.
  std::int64_t line = RestoreFailedLine(out.output);
  if (line <= 0) return *out.error;
  return base::Wrap(RenderLineFailure(line, render), *out.error);
}

// The added slash stops a sibling from matching: "/s/nat-backups-old" is not within
// "/s/nat-backups". Both paths must be cleaned first, since ".." is not interpreted here.
bool within(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// The path with every link resolved, or empty when that cannot be done.
std::string realPath(const std::string& path) {
  // With a null buffer realpath allocates the result, so it has to be freed after copying.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// "2026-12-14T10:15:30Z" from a file's modification time; empty when it cannot be read.
std::string modificationTime(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself, not on its target. Fractions of a second are dropped.
  if (::lstat(path.c_str(), &st) != 0) return "";
  return base::Time::FromUnix(st.st_mtim.tv_sec).Format();
}

// Shared by latestNATBackupPath and ListNATBackups, so both consider the same entries.
bool isBackupEntry(const DirEntry& e) { return !e.is_dir && e.name.ends_with(".rules"); }

}  // namespace

// " IPTables-Restore " becomes "iptables_restore", and an empty mode selects it too. Unknown
// values pass through for ApplyNAT to refuse; "state-file" is one of them, as it turns into
// "state_file" and not "statefile".
std::string normalizeApplyMode(std::string_view mode) {
  std::string m = base::ReplaceAll(base::AsciiLower(base::TrimSpace(mode)), "-", "_");
  return m.empty() ? std::string(kIptablesRestoreMode) : m;
}

SystemNATExecutor::SystemNATExecutor(SystemExecutorConfig cfg,
                                     std::shared_ptr<CommandRunner> runner,
                                     std::shared_ptr<ConfirmWindow> window)
    : cfg_(std::move(cfg)), runner_(std::move(runner)), window_(std::move(window)) {
  if (!cfg_.Clock) cfg_.Clock = std::make_shared<base::SystemClock>();
}

std::string SystemNATExecutor::natStatePath() const {
  return (fs::path(cfg_.ManagedStateDir) / "nat.rules").string();
}

std::string SystemNATExecutor::natBackupDir() const {
  return (fs::path(cfg_.ManagedStateDir) / "nat-backups").string();
}

// Newest means the greatest name in byte order, not the latest modification time. A missing
// directory or one without backups gives an empty string and no error, so callers must test for
// it.
base::Result<std::string> SystemNATExecutor::latestNATBackupPath() const {
  auto entries = readDir(natBackupDir());
  if (!entries) {
    if (base::Is(entries.error(), ErrNotExist)) return std::string();
    return base::Wrap("read nat backup dir", entries.error());
  }
  std::string newest;
  for (const DirEntry& e : *entries) {
    if (isBackupEntry(e) && e.name > newest) newest = e.name;
  }
  if (newest.empty()) return newest;
  return (fs::path(natBackupDir()) / newest).string();
}

// Creates the directory on first use and returns the path of the written file, which ApplyNAT
// passes on to its rollback and its result.
base::Result<std::string> SystemNATExecutor::writeNATBackup(std::string_view text,
                                                            std::string_view snapshot_id) const {
  if (auto st = makeDirs(natBackupDir(), 0755); !st) {
    return base::Wrap("create nat backup dir", st.error());
  }
  std::string path =
      (fs::path(natBackupDir()) / backupFileName("nat", cfg_.Clock->Now(), snapshot_id)).string();
  if (auto st = writeFileAtomic(path, normalizedSave(text), 0644); !st) {
    return base::Wrap("write nat backup", st.error());
  }
  return path;
}

base::Result<NATStateResult> SystemNATExecutor::GetNATState(const Ctx& ctx) {
  std::string live;
  CommandOutput save = runner_->Run(ctx, "iptables-save", {"-t", "nat"});
  if (save.ok()) {
    live = save.output;
  } else {
    // When the tool fails, the state file stands in for the live rules, so `live_render` may then
    // be what was last recorded and not what the kernel holds. If that file is missing too, the
    // tool's failure is the error reported.
    auto state = readFile(natStatePath());
    if (!state) {
      if (base::Is(state.error(), ErrNotExist)) return toolFailure("iptables-save -t nat", save);
      return base::Wrap("read nat state", state.error());
    }
    live = *state;
  }
  std::string last;
  // A missing state file means nothing has been recorded yet and leaves the last render empty;
  // other read errors end the request.
  if (auto state = readFile(natStatePath())) {
    last = *state;
  } else if (!base::Is(state.error(), ErrNotExist)) {
    return base::Wrap("read last applied nat state", state.error());
  }
  ASSIGN_OR_RETURN(std::string latest, latestNATBackupPath());
  return NATStateResult{.live_render = normalizedSave(live),
                        .last_applied_render = normalizedSave(last),
                        .latest_backup_path = std::move(latest)};
}

base::Result<SystemNATExecutor::List<NATRule>> SystemNATExecutor::ListNATRules(const Ctx& ctx) {
  // Inherits the fallback of GetNATState: the rules listed may come from the state file when
  // iptables-save fails.
  ASSIGN_OR_RETURN(NATStateResult state, GetNATState(ctx));
  return List<NATRule>(parseNATRulesRender(state.live_render));
}

base::Result<SystemNATExecutor::List<NATBackup>> SystemNATExecutor::ListNATBackups(const Ctx&) {
  std::vector<NATBackup> backups;
  auto entries = readDir(natBackupDir());
  if (!entries) {
    // The directory appears with the first backup, so its absence is an empty list and not an
    // error.
    if (base::Is(entries.error(), ErrNotExist)) return List<NATBackup>(std::move(backups));
    return base::Wrap("read nat backup dir", entries.error());
  }
  for (const DirEntry& e : *entries) {
    if (!isBackupEntry(e)) continue;
    std::string path = (fs::path(cfg_.ManagedStateDir) / "nat-backups" / e.name).string();
    backups.push_back(
        NATBackup{.path = path, .name = e.name, .created_at = modificationTime(path)});
  }
  // Descending by name, which puts the backup chosen by latestNATBackupPath first.
  std::sort(backups.begin(), backups.end(),
            [](const NATBackup& a, const NATBackup& b) { return a.name > b.name; });
  return List<NATBackup>(std::move(backups));
}

base::Result<NATApplyResult> SystemNATExecutor::ApplyNAT(const Ctx& ctx, const ApplyNATPayload& p) {
  if (auto st = makeDirs(cfg_.ManagedStateDir, 0755); !st) {
    return base::Wrap("create state dir", st.error());
  }
  const std::string render = normalizedSave(p.nat_rules_render);
  if (render.empty()) return base::Fail("nat_rules_render is required");
  const std::string mode = normalizeApplyMode(p.apply_mode);
  const bool confirm = p.confirm_within_sec != 0;
  if (confirm && mode != kIptablesRestoreMode) {
    return base::Fail("confirm_within_sec needs apply_mode iptables_restore");
  }
  if (mode == kStateFileMode) {
    if (auto st = writeFileAtomic(natStatePath(), render, 0644); !st) {
      return base::Wrap("write nat rules", st.error());
    }
    return NATApplyResult{.apply_result = "succeeded",
                          .backup_path = natStatePath(),
                          .rules_applied = countNATRuleLines(render)};
  }
  if (mode != kIptablesRestoreMode) return base::Fail("unsupported apply_mode: " + p.apply_mode);
  if (window_) RETURN_IF_ERROR(window_->RefuseWhileWaiting());
  if (confirm) {
    if (!window_) return base::Fail("confirm_within_sec is not supported by this executor");
    RETURN_IF_ERROR(ConfirmWindow::CheckWindow(p.confirm_within_sec));
  }

  CommandOutput save = runner_->Run(ctx, "iptables-save", {"-t", "nat"});
  if (!save.ok()) return toolFailure("iptables-save -t nat", save);
  const std::string backup = normalizedSave(save.output);
  ASSIGN_OR_RETURN(std::string backupPath, writeNATBackup(backup, p.snapshot_before_id));

  CommandOutput test = runner_->RunInput(ctx, render, "iptables-restore", {"--test"});
  if (!test.ok()) return base::Wrap("iptables-restore --test", restoreCause(test, render));
  // The change is recorded as waiting before it loads: an agent killed during the load still
  // reverts it after its restart.
  const std::string change_id = ConfirmWindow::ChangeID(p.snapshot_before_id, cfg_.Clock->Now());
  std::string revert_at;
  if (confirm) {
    ASSIGN_OR_RETURN(revert_at, window_->Prepare(
                                    ArmedChange{.change_id = change_id,
                                                .kind = std::string(kChangeNAT),
                                                .backup_path = backupPath,
                                                .restore_text = restoreTextFor(backup, {"nat"})},
                                    p.confirm_within_sec));
  }
  CommandOutput load = runner_->RunInput(ctx, render, "iptables-restore", {});
  if (!load.ok()) {
    // The restore must run even when the request has been abandoned in the meantime.
    auto restore_ctx = base::Context::WithTimeout(base::Context::Background(), kRestoreTimeout);
    if (auto st = rollbackFullIPTables(*runner_, restore_ctx, backup, backupPath); !st) {
      // A change that waits is tried again when its time comes.
      if (confirm) window_->Start(change_id);
      return base::Wrap("iptables-restore apply failed: " + restoreCause(load, render).Text() +
                            "; rollback failed",
                        st.error());
    }
    if (confirm) window_->Abandon(change_id);
    return base::Wrap("iptables-restore apply failed, rolled back from " + backupPath,
                      restoreCause(load, render));
  }
  if (confirm) window_->Start(change_id);
  if (auto st = writeFileAtomic(natStatePath(), render, 0644); !st) {
    return base::Wrap("persist applied nat rules", st.error());
  }
  return NATApplyResult{.apply_result = "succeeded",
                        .backup_path = std::move(backupPath),
                        .rules_applied = countNATRuleLines(render),
                        .revert_at = std::move(revert_at)};
}

base::Result<std::string> SystemNATExecutor::resolveNATBackupPath(std::string_view value) const {
  std::string v = base::TrimSpaceCopy(value);
  // No value selects the newest backup; the result may be empty, which RollbackNAT checks.
  if (v.empty()) return latestNATBackupPath();
  auto dir = absoluteClean(natBackupDir());
  if (!dir) return base::Wrap("resolve nat backup dir", dir.error());
  // A relative value keeps just its last element: "x/y/a.rules" becomes "a.rules" in the backup
  // directory. Absolute values are kept whole and must pass the checks below.
  if (!v.starts_with("/")) v = *dir + "/" + lastElement(v);
  auto path = absoluteClean(v);
  if (!path) return base::Wrap("resolve nat backup path", path.error());
  // Works on the cleaned path, so "<dir>/../nat.rules" has already become a sibling of the
  // directory and is refused.
  if (!within(*path, *dir)) return base::Fail("backup path is outside managed nat backup dir");
  if (!path->ends_with(".rules")) return base::Fail("backup path must reference .rules file");
  struct stat st {};
  // stat follows links, so a link whose target is gone is reported as not found.
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail("nat backup not found");
    return base::Wrap("stat nat backup", fileError("stat", *path, errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("nat backup path points to directory");
  // A link inside the directory must not lead out of it.
  std::string real = realPath(*path);
  std::string real_dir = realPath(*dir);
  // Both sides are resolved because the state directory may itself be reached through a link;
  // comparing a real path with an unresolved directory would refuse valid backups.
  if (real.empty() || real_dir.empty() || !within(real, real_dir)) {
    return base::Fail("backup path is outside managed nat backup dir");
  }
  // Returns the cleaned path with links unresolved; RollbackNAT resolves it again before reading.
  return *path;
}

base::Result<NATApplyResult> SystemNATExecutor::RollbackNAT(const Ctx& ctx,
                                                            const RollbackNATPayload& p) {
  if (window_) RETURN_IF_ERROR(window_->RefuseWhileWaiting());
  ASSIGN_OR_RETURN(std::string path, resolveNATBackupPath(p.backup_path));
  if (path.empty()) return base::Fail("no nat backup available");
  // Read what the link check approved, even if the name is swapped for a link meanwhile.
  std::string real = realPath(path);
  auto content = readFile(real.empty() ? path : real);
  if (!content) return base::Wrap("read nat backup", content.error());
  const std::string text = normalizedSave(*content);
  CommandOutput test = runner_->RunInput(ctx, text, "iptables-restore", {"--test"});
  if (!test.ok()) return toolFailure("iptables-restore --test rollback", test);
  CommandOutput load = runner_->RunInput(ctx, text, "iptables-restore", {});
  if (!load.ok()) return toolFailure("iptables-restore rollback", load);
  if (auto st = writeFileAtomic(natStatePath(), text, 0644); !st) {
    return base::Wrap("persist rollback nat rules", st.error());
  }
  return NATApplyResult{.apply_result = "rolled_back",
                        .backup_path = std::move(path),
                        .rules_applied = countNATRuleLines(text)};
}

}  // namespace agent
