// The traffic sampler: a task of vpndeck that, every minute, reads the byte counters of every
// live tunnel's PPP interface and adds what each carried since the last reading to its node's
// traffic history (domain/traffic.h), in 5-minute, hourly and daily slots.
//
// One sample: one read transaction for the nodes (a node is live when its runtime state says it
// is healthy or degraded and names its PPP interface), one agent "get-host-metrics" for the
// counters of all interfaces, then one write transaction for every node's slots of all three
// tiers, with the slots the tiers no longer keep dropped. The bytes between two readings are
// spread over the 5-minute slots they span (counters.h tells how resets are handled); an
// interface that two live nodes claim at once is counted for neither, since its bytes cannot be
// told apart. The last readings live in memory: the first sample after a start, and the first
// after a tunnel was seen down or a gap of more than an hour, only take a reading. A node
// deleted between the read and the write gets nothing written.
//
// Threading: Run and Sample from one thread; LastSample from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"
#include "usecase/traffic/counters.h"

namespace usecase::traffic {

struct SamplerSettings {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // Longer than this between two readings of a node, and the bytes in between are not placed.
  std::chrono::nanoseconds max_gap = std::chrono::hours(1);
};

// What one sample did, for tests and the benchmark.
struct SampleStats {
  std::size_t live = 0;       // nodes whose runtime state names a live interface
  std::size_t read = 0;       // of those, the ones whose counters the agent reported
  std::size_t shared = 0;     // live nodes left out: another live node claims their interface
  std::size_t recorded = 0;   // nodes whose history grew
  std::size_t slot_adds = 0;  // slot additions over all tiers
  std::size_t host_calls = 0;
  std::size_t write_transactions = 0;
};

class Sampler {
 public:
  Sampler(std::shared_ptr<repository::Store> store, std::shared_ptr<port::HostStatus> host,
          std::shared_ptr<const base::Clock> clock, std::shared_ptr<const base::Logger> logger,
          SamplerSettings settings = {});

  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Samples at once and then every interval until `ctx` ends; a failed sample is logged and
  // the next one comes at its time. Returns Ok when `ctx` ends.
  base::Status Run(const base::ContextPtr& ctx);

  // One sample at the clock's now. Errors: the store's (nothing of the sample is then written)
  // or the agent's (nothing is read or written; the last readings stay).
  base::Status Sample(const base::ContextPtr& ctx);

  SampleStats LastSample() const;

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::HostStatus> host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::Logger> logger_;
  const SamplerSettings settings_;

  // Owned by the sampling thread.
  std::map<std::string, CounterReading> last_;  // node id → its last reading
  std::set<std::string> shared_warned_;         // interfaces already reported as shared
  base::Time last_prune_;

  mutable std::mutex stats_mu_;
  SampleStats stats_;
};

}  // namespace usecase::traffic
