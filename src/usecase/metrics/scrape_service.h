// The controller's metrics page: one scrape's text in the Prometheus exposition format 0.0.4.
// Beside what the registry counts (API, agent calls, jobs, store commits), each scrape reads:
// - the store, in one read transaction: the nodes and the number of pending jobs;
// - the agent, once each and at the same time: "list-nodes" (the per-node series, as the node
//   list joins them) and "get-host-metrics" (the host's processor, memory, disk and interface
//   byte counters, and each tunnel's own from its ppp interface). The agent client shares
//   identical reads that overlap, so concurrent scrapes share both calls;
// - the store file's size and free pages, this process's resource figures, the watch's restarts.
// An agent that fails only takes its series away (vpndeck_agent_up 0); a failed store read fails
// the scrape. The stored side decoded last is kept and used again while the store's version is
// unchanged (no write committed since), so scrapes close together decode the store once, until
// ForgetKept. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/node_aggregate.h"
#include "storage/repository/store.h"
#include "telemetry/process_stats.h"
#include "telemetry/registry.h"
#include "usecase/port/host.h"
#include "usecase/port/restart_tally.h"

namespace usecase::metrics {

// The store file as the metrics page shows it.
struct StoreFile {
  std::uint64_t file_bytes = 0;
  std::uint64_t free_pages = 0;
};

struct ScrapeSources {
  std::shared_ptr<repository::Store> store;
  std::shared_ptr<port::NodeHost> nodes;                // null: no live series
  std::shared_ptr<port::HostStatus> host;               // null: no host series
  std::shared_ptr<const port::RestartTally> restarts;   // null: every node at 0
  std::shared_ptr<const telemetry::Registry> registry;  // null: only the scrape's own series
  std::function<StoreFile()> store_file;                // null: no store file series
  std::function<base::Result<telemetry::ProcessStats>()> process;  // null: /proc of this process
  std::shared_ptr<const base::Clock> clock;
};

class ScrapeService {
 public:
  explicit ScrapeService(ScrapeSources sources);

  // The page's text. Errors: the store's (a scrape without the nodes would look like all of
  // them gone) and the context's.
  base::Result<std::string> Scrape(const base::ContextPtr& ctx);
  // Lets go of the stored side kept for the next scrape, for a process that has gone quiet.
  void ForgetKept();

 private:
  // What one read transaction gives, and the store's version it was read at.
  struct Stored {
    std::uint64_t version = 0;
    std::vector<domain::NodeAggregate> nodes;
    std::size_t pending_jobs = 0;
  };
  base::Result<std::shared_ptr<const Stored>> readStored(const base::ContextPtr& ctx);

  ScrapeSources src_;
  std::mutex kept_mu_;  // guards kept_
  std::shared_ptr<const Stored> kept_;
};

}  // namespace usecase::metrics
