// The change that waits for confirmation, and the revert that fires when its window closes.
//
// An apply that carries confirm_within_sec records its change here before it loads (Prepare),
// with the text that puts the packet filter back as it was, and starts the window once the load
// has worked (Start); a failed load that the apply undid itself forgets the change (Abandon).
// Unless confirm-apply names the change before its revert time, the window's own thread hands
// the change to the restore function the executor gave, retrying a failed restore a few times.
// It fires whatever became of the caller: the controller, the browser and the request that asked
// for the change may all be gone.
//
// One change waits at a time; while one waits (or is being reverted) every other change of the
// packet filter is refused (RefuseWhileWaiting), so that the revert puts back exactly what the
// change replaced. The state (the waiting change and how the last one ended) is kept through
// `Persist`, replaced whole at every step; a window built over a saved state resumes it and
// fires at once a revert whose time has passed. A change recorded before its load counts as
// waiting after a restart: an agent killed halfway through an apply still reverts it. While the
// agent is stopped nothing fires.
//
// Safe for concurrent use. The restore runs on the window's thread, never under its lock; the
// destructor stops that thread (cancelling a restore under way, which a later start repeats).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/change_records.h"
#include "agent/server/executor.h"
#include "base/log.h"
#include "base/time.h"

namespace agent {

// A change that waits, with what its revert needs.
struct ArmedChange {
  std::string change_id;
  std::string kind;  // protocol::kChangeNAT or kChangeNetworkAccess
  std::string armed_at;
  std::string revert_at;
  std::string backup_path;   // the backup the restore text came from; empty when none was written
  std::string restore_text;  // what the revert loads with iptables-restore
  // An access change in "wifi_ap" mode: the interface whose access point the revert stops.
  std::string wifi_ap_interface;
  static const base::json::Fields<ArmedChange>& JsonFields();
};

// What the window keeps through restarts.
struct ConfirmWindowState {
  std::optional<ArmedChange> waiting;
  std::optional<protocol::ChangeOutcome> last;
  static const base::json::Fields<ConfirmWindowState>& JsonFields();
};

class ConfirmWindow final : public ChangeExecutor {
 public:
  // Puts the packet filter back for `change`; its error is retried, then recorded.
  using Restore = std::function<base::Status(const base::ContextPtr&, const ArmedChange&)>;
  // Where the state lives between runs: `load` gives the saved text (nullopt when nothing was
  // saved), `save` replaces it. Both null: in memory only.
  struct Persist {
    std::function<base::Result<std::optional<std::string>>()> load;
    std::function<base::Status(std::string_view)> save;
  };
  struct Options {
    Persist persist;
    // How long one second of confirm_within_sec lasts: tests shorten it.
    std::chrono::milliseconds second{1000};
    std::shared_ptr<const base::Clock> clock;    // the system clock when null
    std::shared_ptr<const base::Logger> logger;  // nothing is logged when null
    // The pauses between the attempts of a failing restore.
    std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::seconds(1),
                                                        std::chrono::seconds(2),
                                                        std::chrono::seconds(4),
                                                        std::chrono::seconds(8)};
    // The limit of each attempt.
    std::chrono::milliseconds restore_timeout{std::chrono::seconds(30)};
  };

  // Loads the saved state (a state that cannot be read or decoded is logged and dropped: there
  // is then nothing to revert) and starts the window's thread.
  ConfirmWindow(Options options, Restore restore);
  ~ConfirmWindow() override;
  ConfirmWindow(const ConfirmWindow&) = delete;
  ConfirmWindow& operator=(const ConfirmWindow&) = delete;

  // Ok unless a change waits: "change <id> waits for confirmation until <time>: confirm it or
  // let it revert first", or "change <id> is being reverted".
  base::Status RefuseWhileWaiting() const;
  // "confirm_within_sec must be between 30 and 600" for a value outside the bounds (0 is no
  // confirmation and is refused here too).
  static base::Status CheckWindow(std::int64_t confirm_within_sec);
  // The id of an apply's change: its snapshot_before_id trimmed (vpndeck sends the job's id),
  // or "change_<now in Unix nanoseconds>" when that is empty.
  static std::string ChangeID(std::string_view snapshot_before_id, const base::Time& now);
  // Records `change` (id, kind, backup, restore text) as waiting, with its revert time
  // confirm_within_sec seconds from now, and saves it; the window is not timed until Start.
  // Gives the revert time. Errors: CheckWindow's, RefuseWhileWaiting's, "change_id is required",
  // "save pending change: <cause>".
  base::Result<std::string> Prepare(ArmedChange change, std::int64_t confirm_within_sec);
  // The load worked: the revert fires at the recorded time unless confirmed.
  void Start(const std::string& change_id);
  // The load failed and the apply restored the packet filter itself: the change is forgotten.
  void Abandon(const std::string& change_id);

  // Confirms the change when it waits (outcome "confirmed"); otherwise tells what became of it:
  // the last outcome when it names that change, "reverting" during its revert, "waiting" for
  // another change that waits, "unknown" when the agent knows no such change. An empty id
  // confirms whatever waits. Errors: "save pending change: <cause>" (the change then still waits).
  base::Result<protocol::ChangeOutcome> ConfirmApply(
      const Ctx& ctx, const protocol::ConfirmApplyPayload& p) override;
  base::Result<protocol::PendingChangeResult> GetPendingChange(const Ctx& ctx) override;

 private:
  base::Status saveLocked() const;
  void run();
  // Fires `change`, retrying; Ok once restored, the last failure otherwise (or a stop).
  base::Status revert(const ArmedChange& change, std::unique_lock<std::mutex>& lock);
  std::chrono::steady_clock::time_point dueLocked() const;
  void log(base::LogLevel level, std::string_view msg, std::initializer_list<base::LogAttr> attrs) const;

  const Options options_;
  const Restore restore_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ConfirmWindowState state_;
  bool started_ = false;    // the waiting change is timed (false between Prepare and Start)
  bool reverting_ = false;  // the window's thread is restoring the waiting change
  bool stop_ = false;
  base::ContextPtr restore_ctx_;  // of the restore under way, cancelled by the destructor
  std::thread thread_;
};

}  // namespace agent
