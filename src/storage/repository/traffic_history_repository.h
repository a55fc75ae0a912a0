// The tunnels' traffic history: per node, the bytes received and sent in each slot of the three
// tiers (domain/traffic.h). The sampler adds to the slots of all nodes in one transaction per
// sample and drops what its tiers no longer keep; a node's history is removed with the node.
// Adding to a slot sums; nothing is ever subtracted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/traffic.h"

namespace repository {

// Bytes to add to one node's slot; `slot_start` is the slot's start in Unix seconds.
struct TrafficAdd {
  std::string node_id;
  std::int64_t slot_start = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// One stored slot of one node.
struct TrafficSlot {
  std::int64_t start = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// One node's sums over a window.
struct TrafficTotal {
  std::string node_id;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class TrafficHistoryRepository {
 public:
  virtual ~TrafficHistoryRepository() = default;
  // Adds each entry to its node's slot of `tier` (a slot starts at a multiple of the tier's
  // slot length), creating the slot with those bytes when it holds none. Sums saturate at the
  // largest 64-bit value rather than wrap.
  virtual base::Status Add(const base::ContextPtr& ctx, const domain::TrafficTier& tier,
                           const std::vector<TrafficAdd>& adds) = 0;
  // The node's slots of `tier` that start in [from, to), oldest first.
  virtual base::Result<std::vector<TrafficSlot>> Read(const base::ContextPtr& ctx,
                                                      const domain::TrafficTier& tier,
                                                      std::string_view node_id, std::int64_t from,
                                                      std::int64_t to) = 0;
  // Every node's sums over its slots of `tier` that start in [from, to), in ascending byte
  // order of the node ids; nodes without such a slot are left out.
  virtual base::Result<std::vector<TrafficTotal>> Totals(const base::ContextPtr& ctx,
                                                         const domain::TrafficTier& tier,
                                                         std::int64_t from, std::int64_t to) = 0;
  // Forgets, for every node, the slots of `tier` that started before `before`. The store may
  // keep such slots a little longer (they are kept in groups): reads filter by time anyway.
  virtual base::Status Prune(const base::ContextPtr& ctx, const domain::TrafficTier& tier,
                             std::int64_t before) = 0;
  // Removes every slot of every tier of the node; a node without history is no error.
  virtual base::Status RemoveNode(const base::ContextPtr& ctx, std::string_view node_id) = 0;
};

}  // namespace repository
