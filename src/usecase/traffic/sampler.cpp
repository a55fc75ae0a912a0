#include "usecase/traffic/sampler.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "domain/traffic.h"
#include "domain/values.h"
#include "storage/repository/errors.h"

namespace usecase::traffic {
namespace {

using repository::TrafficAdd;
using repository::Tx;

// The dropping of expired slots rides along with a sample this often.
constexpr std::chrono::minutes kPruneEvery(5);

bool carriesTraffic(const domain::NodeRuntimeState& rt) {
  return rt.EffectiveStatus == domain::kStatusHealthy ||
         rt.EffectiveStatus == domain::kStatusDegraded;
}

// A node the sample reads, with its interface.
struct LiveNode {
  std::string id;
  std::string interface;
};

}  // namespace

Sampler::Sampler(std::shared_ptr<repository::Store> store, std::shared_ptr<port::HostStatus> host,
                 std::shared_ptr<const base::Clock> clock,
                 std::shared_ptr<const base::Logger> logger, SamplerSettings settings)
    : store_(std::move(store)),
      host_(std::move(host)),
      clock_(std::move(clock)),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()),
      settings_(settings) {}

base::Status Sampler::Run(const base::ContextPtr& ctx) {
  bool failing = false;
  while (!ctx->Done()) {
    base::Status st = Sample(ctx);
    if (!st && !ctx->Done()) {
      // Once per spell of failures: an agent that stays away would otherwise fill the log.
      if (!failing) logger_->Warn("traffic sample failed", {{"err", st.error()}});
      failing = true;
    } else if (st && failing) {
      logger_->Info("traffic samples again");
      failing = false;
    }
    if (ctx->WaitFor(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.interval))) {
      break;
    }
  }
  return base::Ok();
}

SampleStats Sampler::LastSample() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

base::Status Sampler::Sample(const base::ContextPtr& ctx) {
  SampleStats stats;
  auto publish = [&] {
    std::lock_guard lock(stats_mu_);
    stats_ = stats;
  };
  const base::Time now = clock_->Now();

  std::vector<LiveNode> live;
  std::uint64_t read_version = 0;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    read_version = tx.Version();
    ASSIGN_OR_RETURN(auto nodes, tx.NodeAggregates().List(ctx));
    for (domain::NodeAggregate& n : nodes) {
      if (!n.runtime || !n.runtime->PPPInterface || !carriesTraffic(*n.runtime)) continue;
      std::string interface = base::TrimSpaceCopy(*n.runtime->PPPInterface);
      if (!interface.empty()) live.push_back({n.node.ID, std::move(interface)});
    }
    return base::Ok();
  }));
  stats.live = live.size();

  // Every interface's counters in one call, for all the tunnels.
  stats.host_calls = 1;
  auto metrics = host_->GetHostMetrics(ctx, "traffic-sample");
  if (!metrics) {
    publish();
    return base::Wrap("read interface counters", metrics.error());
  }
  std::unordered_map<std::string_view, const domain::HostInterfaceMetric*> counters;
  for (const domain::HostInterfaceMetric& m : metrics->Interfaces) {
    if (m.RxBytes && m.TxBytes) counters.emplace(m.Name, &m);
  }
  std::unordered_map<std::string_view, int> claims;
  for (const LiveNode& l : live) {
    if (counters.contains(l.interface)) ++claims[l.interface];
  }

  std::map<std::string, CounterReading> readings;
  std::vector<std::vector<TrafficAdd>> adds(domain::kTrafficTiers.size());
  std::set<std::string> grown;
  for (const LiveNode& l : live) {
    auto found = counters.find(l.interface);
    if (found == counters.end()) continue;  // down since its state was written: read afresh
    ++stats.read;
    if (claims[l.interface] > 1) {
      ++stats.shared;
      if (shared_warned_.insert(l.interface).second) {
        logger_->Warn("traffic not recorded: several live nodes name one interface",
                      {{"interface", l.interface}, {"node_id", l.id}});
      }
      continue;
    }
    CounterReading reading{.interface = l.interface,
                           .rx_bytes = *found->second->RxBytes,
                           .tx_bytes = *found->second->TxBytes,
                           .at = now};
    auto before = last_.find(l.id);
    if (before != last_.end()) {
      if (auto delta = DeltaBetween(before->second, reading, settings_.max_gap)) {
        for (const SlotBytes& piece :
             SpreadOverSlots(*delta, domain::kTrafficTiers.front().slot_seconds)) {
          for (size_t t = 0; t < domain::kTrafficTiers.size(); ++t) {
            adds[t].push_back(
                {.node_id = l.id,
                 .slot_start = domain::TrafficSlotStart(domain::kTrafficTiers[t], piece.slot_start),
                 .rx_bytes = piece.rx_bytes,
                 .tx_bytes = piece.tx_bytes});
          }
          grown.insert(l.id);
        }
      }
    }
    readings.emplace(l.id, std::move(reading));
  }

  const bool prune_due = last_prune_.IsZero() || now.Sub(last_prune_) >= kPruneEvery;
  if (!grown.empty() || prune_due) {
    RETURN_IF_ERROR(store_->Update(ctx, [&](Tx& tx) -> base::Status {
      stats.slot_adds = 0;
      std::set<std::string> gone;
      // Another commit came between the read and this write: a node may have been deleted, and
      // its history must not come back.
      if (tx.Version() != read_version + 1) {
        for (const std::string& id : grown) {
          auto n = tx.Nodes().Get(ctx, id);
          if (!n && !base::Is(n.error(), repository::ErrNotFound)) return n.error();
          if (!n) gone.insert(id);
        }
      }
      for (size_t t = 0; t < domain::kTrafficTiers.size(); ++t) {
        std::vector<TrafficAdd> kept;
        kept.reserve(adds[t].size());
        for (TrafficAdd& a : adds[t]) {
          if (!gone.contains(a.node_id)) kept.push_back(std::move(a));
        }
        stats.slot_adds += kept.size();
        const domain::TrafficTier& tier = domain::kTrafficTiers[t];
        RETURN_IF_ERROR(tx.TrafficHistory().Add(ctx, tier, kept));
        if (prune_due) {
          RETURN_IF_ERROR(
              tx.TrafficHistory().Prune(ctx, tier, now.UnixSeconds() - tier.keep_seconds));
        }
      }
      stats.recorded = grown.size() - gone.size();
      return base::Ok();
    }));
    stats.write_transactions = 1;
    if (prune_due) last_prune_ = now;
  }
  // Only once the sample is stored: a failed write leaves the last readings, and the next
  // sample carries both intervals.
  last_ = std::move(readings);
  publish();
  return base::Ok();
}

}  // namespace usecase::traffic
