// The traffic history in bucket "traffic_history", made by the first write that needs it.
//
// Slots are kept in groups ("chunks") of one node and one tier: 12 five-minute slots (an hour),
// 24 hourly slots (a day) or 32 daily slots. The key is the tier's byte, the chunk's start
// (8 bytes, big-endian, sign bit flipped) and the node id, so the chunks one sample writes for
// every node lie side by side in the file, and a tier's oldest chunks come first. The value is
// a version byte (1), a 32-bit little-endian mask of the slots that hold a sample (bit i for
// slot i), and then, for every slot of the chunk, the bytes received and sent as 64-bit
// little-endian numbers (zero for a slot without a sample). So a chunk's value has its full size
// from its first sample on and keeps it: values that grew a slot at a time would split their
// pages over and over and leave them a quarter full. A value that does not read so is reported,
// never guessed at.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/traffic_history_repository.h"

namespace kvstore {

class TrafficHistoryRepository final : public repository::TrafficHistoryRepository {
 public:
  explicit TrafficHistoryRepository(TxScope scope) : scope_(scope) {}

  base::Status Add(const base::ContextPtr& ctx, const domain::TrafficTier& tier,
                   const std::vector<repository::TrafficAdd>& adds) override;
  base::Result<std::vector<repository::TrafficSlot>> Read(const base::ContextPtr& ctx,
                                                          const domain::TrafficTier& tier,
                                                          std::string_view node_id,
                                                          std::int64_t from,
                                                          std::int64_t to) override;
  base::Result<std::vector<repository::TrafficTotal>> Totals(const base::ContextPtr& ctx,
                                                             const domain::TrafficTier& tier,
                                                             std::int64_t from,
                                                             std::int64_t to) override;
  base::Status Prune(const base::ContextPtr& ctx, const domain::TrafficTier& tier,
                     std::int64_t before) override;
  base::Status RemoveNode(const base::ContextPtr& ctx, std::string_view node_id) override;

  // Slots per chunk of `tier`.
  static std::int64_t SlotsPerChunk(const domain::TrafficTier& tier);

 private:
  TxScope scope_;
};

}  // namespace kvstore
