// The tunnel watch: the third task of vpndeck beside the HTTP server and the dispatcher. It
// checks every node whose monitor policy is on and whose service is to run (not stopped by the
// administrator, not archived, no job pending or running), writes what it saw into the node's
// runtime state, and heals a failing node by queueing a "node.restart" job through the ordinary
// job path (job, audit entry with the watch's reason, dispatcher woken), at most
// `max_restart_attempts` per failure episode; then "restart_limit_reached". It never restarts
// while the host's uplink is down (no default-route interface up, or more than half of at least
// four servers unreachable by TCP in one pass): it raises "uplink_down" instead, and spreads its
// restarts at most `max_restarts_per_min` a minute, oldest failure first. Every transition is a
// SystemEvent of source "watch".
//
// One pass: a read transaction for the nodes and the busy ones (skipped while the store's
// version is the one they were read at, or the one the watch's own last write made), one agent
// "list-nodes" for all the due nodes, the DNS and TCP checks on threads of their own, then one
// write transaction for every changed runtime state, queued restart and event. A runtime state that
// changed after the pass read it (a job's outcome, an operator's action) is left alone for this
// pass: the write compares versions. An operator's start, restart or update (a changed service or
// node record) ends the node's episode. The watch keeps its schedule and episodes in memory: a
// restarted vpndeck starts every node afresh.
//
// Threading: Run and Pass from one thread; ViewOf and RestartsQueued from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/read_models.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"
#include "usecase/port/host.h"
#include "usecase/port/reachability.h"
#include "usecase/port/restart_tally.h"
#include "usecase/port/watch_views.h"
#include "usecase/watch/probes.h"
#include "usecase/watch/restart_pacer.h"

namespace usecase::watch {

struct WatchSettings {
  double scale = 1;                       // VPNDECK_WATCH_SCALE: divides every interval
  std::size_t max_restarts_per_min = 30;  // VPNDECK_WATCH_MAX_RESTARTS_PER_MIN
  std::size_t probe_concurrency = 32;     // DNS and TCP checks at once
  std::chrono::milliseconds tcp_timeout{5000};
  // Checks of nodes that fall due close together share one pass: passes that check something
  // are at least this far apart.
  std::chrono::milliseconds min_check_gap{1000};
  // How often the node list is read again when nothing is due (new nodes, changed policies).
  std::chrono::milliseconds refresh_every{5000};
  std::uint64_t seed = 0;  // 0: a random seed
};

// What one pass did, for tests and the benchmark.
struct PassStats {
  bool idle = true;  // nothing was due and nothing read
  std::size_t due = 0;
  std::size_t list_nodes_calls = 0;
  std::size_t runtime_writes = 0;
  std::size_t dropped = 0;  // updates left alone on a version mismatch
  std::size_t restarts_queued = 0;
  std::size_t events = 0;
};

class Watch final : public port::WatchViews, public port::RestartTally {
 public:
  Watch(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> nodes,
        std::shared_ptr<port::AccessHost> access, std::shared_ptr<port::Reachability> reach,
        std::shared_ptr<port::ChangeNotices> notices, std::shared_ptr<const base::Clock> clock,
        std::shared_ptr<const base::Logger> logger, WatchSettings settings);
  ~Watch() override;

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Passes until `ctx` ends, each when the next node falls due or the next restart may go.
  // A failed pass (the store or the agent) is logged and the watch goes on; returns Ok when
  // `ctx` ends.
  base::Status Run(const base::ContextPtr& ctx);

  // One pass at the clock's now. Errors: a store failure (the pass's writes are then all
  // discarded). An agent that does not answer only skips the checks.
  base::Status Pass(const base::ContextPtr& ctx);

  // When the next pass has something to do.
  base::Time NextWake() const;
  PassStats LastPass() const { return last_; }

  domain::NodeWatchView ViewOf(const domain::NodeDetails& details) const override;
  // The restarts whose job this watch has committed, per node.
  std::map<std::string, std::uint64_t, std::less<>> RestartsQueued() const override;

 private:
  struct Seen;
  struct NodeWatch;
  struct Finding;
  struct Plan;

  base::Status refresh(const base::ContextPtr& ctx, const base::Time& now);
  void evaluate(const base::ContextPtr& ctx, const base::Time& now, Plan& plan);
  void checkUplink(const base::ContextPtr& ctx, const base::Time& now, Plan& plan);
  void pickRestarts(const base::Time& now, Plan& plan);
  base::Status write(const base::ContextPtr& ctx, const base::Time& now, Plan& plan);
  base::Time stamp(const base::Time& now);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> nodes_;
  std::shared_ptr<port::AccessHost> access_;
  std::shared_ptr<port::Reachability> reach_;
  std::shared_ptr<port::ChangeNotices> notices_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::Logger> logger_;
  const WatchSettings settings_;

  // Owned by the pass's thread, which changes watched_ only under watched_mu_, so that ViewOf
  // may read it from another thread.
  mutable std::mutex watched_mu_;
  std::unordered_map<std::string, NodeWatch> watched_;
  std::mt19937_64 rng_;
  RestartPacer pacer_;
  std::vector<std::string> waiting_restarts_;  // the nodes that wanted a restart after a pass
  ProbePool probes_;
  base::Time next_refresh_;
  // The store's version the watched nodes were read at; nothing before the first read.
  std::optional<std::uint64_t> refreshed_version_;
  base::Time last_check_pass_;
  base::Time last_stamp_;
  bool uplink_down_ = false;
  bool storm_ = false;  // most servers tried by TCP in the last pass that tried any failed
  bool agent_failing_ = false;
  PassStats last_;

  mutable std::mutex restarts_mu_;
  std::map<std::string, std::uint64_t, std::less<>> restarts_queued_;
};

}  // namespace usecase::watch
