#include "agent/system/change_revert.h"

#include <filesystem>

#include "agent/system/files.h"
#include "agent/system/host_interfaces.h"
#include "agent/system/packet_filter.h"
#include "agent/system/wifi_ap.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

// The pieces of the access family a revert needs, kept alive by the restore function.
struct RevertTools {
  RevertTools(const SystemExecutorConfig& cfg, std::shared_ptr<CommandRunner> r)
      : runner(std::move(r)),
        interfaces(*runner, cfg.SysClassNetDir),
        ap(*runner, interfaces, cfg.ManagedStateDir),
        nat_state_path((fs::path(cfg.ManagedStateDir) / "nat.rules").string()) {}
  std::shared_ptr<CommandRunner> runner;
  HostInterfaces interfaces;
  WiFiAccessPoint ap;
  std::string nat_state_path;
};

}  // namespace

ConfirmWindow::Restore systemRevert(const SystemExecutorConfig& cfg,
                                    std::shared_ptr<CommandRunner> runner) {
  auto tools = std::make_shared<RevertTools>(cfg, std::move(runner));
  return [tools](const base::ContextPtr& ctx, const ArmedChange& change) -> base::Status {
    const std::string label = change.backup_path.empty()
                                  ? "the save before change " + change.change_id
                                  : change.backup_path;
    if (change.kind == protocol::kChangeNetworkAccess && !change.wifi_ap_interface.empty()) {
      tools->ap.stopWiFiAPByIface(ctx, change.wifi_ap_interface);
    }
    RETURN_IF_ERROR(rollbackFullIPTables(*tools->runner, ctx, change.restore_text, label));
    if (change.kind == protocol::kChangeNAT) {
      if (auto st =
              writeFileAtomic(tools->nat_state_path, normalizedSave(change.restore_text), 0644);
          !st) {
        return base::Wrap("persist reverted nat rules", st.error());
      }
    }
    return base::Ok();
  };
}

std::shared_ptr<ConfirmWindow> newSystemConfirmWindow(const SystemExecutorConfig& cfg,
                                                      std::shared_ptr<CommandRunner> runner) {
  const std::string path = (fs::path(cfg.ManagedStateDir) / "pending-change").string();
  ConfirmWindow::Persist persist{
      .load = [path]() -> base::Result<std::optional<std::string>> {
        auto text = readFile(path);
        if (text) return std::optional<std::string>(std::move(*text));
        if (base::Is(text.error(), ErrNotExist)) return std::optional<std::string>();
        return base::Fail(text.error());
      },
      // Saved before the load it guards: a power cut right after the load must still find it.
      .save = [path](std::string_view text) { return writeFileDurably(path, text, 0600); },
  };
  return std::make_shared<ConfirmWindow>(ConfirmWindow::Options{.persist = std::move(persist),
                                                                .second = cfg.ConfirmSecond,
                                                                .clock = cfg.Clock,
                                                                .logger = cfg.Logger},
                                         systemRevert(cfg, std::move(runner)));
}

}  // namespace agent
