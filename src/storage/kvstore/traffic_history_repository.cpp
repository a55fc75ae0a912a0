#include "storage/kvstore/traffic_history_repository.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"

namespace kvstore {
namespace {

using repository::TrafficAdd;
using repository::TrafficSlot;
using repository::TrafficTotal;

constexpr char kChunkVersion = 1;
constexpr size_t kChunkHeaderBytes = 5;  // the version and the mask of the slots in use
constexpr size_t kPrefixBytes = 9;       // tier byte + chunk start
constexpr std::string_view kDamaged = "traffic history: damaged chunk";

// One chunk's slots by index.
using Chunk = std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>>;

std::int64_t chunkSpan(const domain::TrafficTier& tier) {
  return tier.slot_seconds * TrafficHistoryRepository::SlotsPerChunk(tier);
}

std::int64_t chunkStart(const domain::TrafficTier& tier, std::int64_t t) {
  const std::int64_t span = chunkSpan(tier);
  std::int64_t rem = t % span;
  if (rem < 0) rem += span;
  return t - rem;
}

std::string prefix(const domain::TrafficTier& tier, std::int64_t chunk_start) {
  std::string key(kPrefixBytes, '\0');
  key[0] = tier.id;
  // The sign bit flipped: byte order is time order for every instant.
  const std::uint64_t bits = static_cast<std::uint64_t>(chunk_start) ^ (std::uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) key[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  return key;
}

std::int64_t chunkStartOf(std::string_view key) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(key[1 + i]);
  return static_cast<std::int64_t>(bits ^ (std::uint64_t{1} << 63));
}

void putU64(std::string& out, size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

std::uint64_t getU64(std::string_view in, size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

size_t chunkBytes(std::int64_t slots) {
  return kChunkHeaderBytes + 16 * static_cast<size_t>(slots);
}

std::string encodeChunk(const Chunk& chunk, std::int64_t slots) {
  std::string out(chunkBytes(slots), '\0');
  out[0] = kChunkVersion;
  std::uint32_t mask = 0;
  for (const auto& [index, bytes] : chunk) {
    mask |= std::uint32_t{1} << index;
    putU64(out, kChunkHeaderBytes + 16 * static_cast<size_t>(index), bytes.first);
    putU64(out, kChunkHeaderBytes + 16 * static_cast<size_t>(index) + 8, bytes.second);
  }
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(mask >> (8 * i));
  return out;
}

base::Result<Chunk> decodeChunk(std::string_view raw, std::int64_t slots) {
  if (raw.size() != chunkBytes(slots) || raw.front() != kChunkVersion) {
    return base::Fail(std::string(kDamaged));
  }
  std::uint32_t mask = 0;
  for (int i = 3; i >= 0; --i) mask = (mask << 8) | static_cast<unsigned char>(raw[1 + i]);
  if (slots < 32 && (mask >> slots) != 0) return base::Fail(std::string(kDamaged));
  Chunk chunk;
  for (std::int64_t index = 0; index < slots; ++index) {
    const size_t at = kChunkHeaderBytes + 16 * static_cast<size_t>(index);
    const std::uint64_t rx = getU64(raw, at), tx = getU64(raw, at + 8);
    if ((mask >> index & 1) == 0) {
      // A slot without a sample holds nothing: anything else is damage.
      if (rx != 0 || tx != 0) return base::Fail(std::string(kDamaged));
      continue;
    }
    chunk.emplace_hint(chunk.end(), index, std::make_pair(rx, tx));
  }
  return chunk;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The history bucket, or null when nothing was ever written.
base::Result<engine::Bucket*> historyBucket(engine::Tx& tx) {
  return tx.GetBucket(kTrafficHistoryBucket);
}

// Calls `fn(slot start, rx, tx)` for the chunk's slots that start in [from, to).
template <class Fn>
void eachSlotIn(const Chunk& chunk, const domain::TrafficTier& tier, std::int64_t chunk_start,
                std::int64_t from, std::int64_t to, Fn fn) {
  for (const auto& [index, bytes] : chunk) {
    const std::int64_t start = chunk_start + index * tier.slot_seconds;
    if (start >= from && start < to) fn(start, bytes.first, bytes.second);
  }
}

}  // namespace

std::int64_t TrafficHistoryRepository::SlotsPerChunk(const domain::TrafficTier& tier) {
  if (tier.slot_seconds <= 300) return 12;
  if (tier.slot_seconds <= 3600) return 24;
  return 32;
}

base::Status TrafficHistoryRepository::Add(const base::ContextPtr& ctx,
                                           const domain::TrafficTier& tier,
                                           const std::vector<TrafficAdd>& adds) {
  if (adds.empty()) return base::Ok();
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * history, tx.CreateBucketIfNotExists(kTrafficHistoryBucket));
    // Each chunk is read and written once, whatever number of its slots change.
    std::map<std::string, std::vector<const TrafficAdd*>> by_key;
    for (const TrafficAdd& a : adds) {
      by_key[prefix(tier, chunkStart(tier, a.slot_start)) + a.node_id].push_back(&a);
    }
    for (const auto& [key, entries] : by_key) {
      ASSIGN_OR_RETURN(std::optional<std::string_view> raw, history->Get(key));
      Chunk chunk;
      if (raw) {
        ASSIGN_OR_RETURN(chunk, decodeChunk(*raw, SlotsPerChunk(tier)));
      }
      const std::int64_t start = chunkStartOf(key);
      for (const TrafficAdd* a : entries) {
        auto& slot = chunk[(a->slot_start - start) / tier.slot_seconds];
        slot.first = saturatingAdd(slot.first, a->rx_bytes);
        slot.second = saturatingAdd(slot.second, a->tx_bytes);
      }
      RETURN_IF_ERROR(WrapStatus("save traffic history",
                                 history->Put(key, encodeChunk(chunk, SlotsPerChunk(tier)))));
    }
    return base::Ok();
  });
}

base::Result<std::vector<TrafficSlot>> TrafficHistoryRepository::Read(
    const base::ContextPtr& ctx, const domain::TrafficTier& tier, std::string_view node_id,
    std::int64_t from, std::int64_t to) {
  std::vector<TrafficSlot> out;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * history, historyBucket(tx));
    if (history == nullptr || from >= to) return base::Ok();
    for (std::int64_t c = chunkStart(tier, from); c < to; c += chunkSpan(tier)) {
      ASSIGN_OR_RETURN(std::optional<std::string_view> raw,
                       history->Get(prefix(tier, c) + std::string(node_id)));
      if (!raw) continue;
      ASSIGN_OR_RETURN(Chunk chunk, decodeChunk(*raw, SlotsPerChunk(tier)));
      eachSlotIn(chunk, tier, c, from, to,
                 [&](std::int64_t start, std::uint64_t rx, std::uint64_t tx) {
                   out.push_back({.start = start, .rx_bytes = rx, .tx_bytes = tx});
                 });
    }
    return base::Ok();
  }));
  return out;
}

base::Result<std::vector<TrafficTotal>> TrafficHistoryRepository::Totals(
    const base::ContextPtr& ctx, const domain::TrafficTier& tier, std::int64_t from,
    std::int64_t to) {
  std::map<std::string, TrafficTotal, std::less<>> totals;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * history, historyBucket(tx));
    if (history == nullptr || from >= to) return base::Ok();
    engine::Cursor cur = history->NewCursor();
    for (std::int64_t c = chunkStart(tier, from); c < to; c += chunkSpan(tier)) {
      const std::string p = prefix(tier, c);
      for (cur.Seek(p); cur.Valid() && cur.key().starts_with(p); cur.Next()) {
        if (cur.IsBucket()) continue;
        ASSIGN_OR_RETURN(Chunk chunk, decodeChunk(cur.value(), SlotsPerChunk(tier)));
        std::string_view node = cur.key().substr(kPrefixBytes);
        auto it = totals.find(node);
        eachSlotIn(chunk, tier, c, from, to, [&](std::int64_t, std::uint64_t rx, std::uint64_t tx) {
          if (it == totals.end()) {
            it =
                totals.emplace(std::string(node), TrafficTotal{.node_id = std::string(node)}).first;
          }
          it->second.rx_bytes = saturatingAdd(it->second.rx_bytes, rx);
          it->second.tx_bytes = saturatingAdd(it->second.tx_bytes, tx);
        });
      }
      RETURN_IF_ERROR(cur.status());
    }
    return base::Ok();
  }));
  std::vector<TrafficTotal> out;
  out.reserve(totals.size());
  for (auto& [id, t] : totals) out.push_back(std::move(t));
  return out;
}

base::Status TrafficHistoryRepository::Prune(const base::ContextPtr& ctx,
                                             const domain::TrafficTier& tier, std::int64_t before) {
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * history, historyBucket(tx));
    if (history == nullptr) return base::Ok();
    // A chunk goes once its last slot started before `before`.
    std::vector<std::string> expired;
    engine::Cursor cur = history->NewCursor();
    for (cur.Seek(std::string(1, tier.id)); cur.Valid(); cur.Next()) {
      const std::string_view key = cur.key();
      if (key.size() < kPrefixBytes || key[0] != tier.id) break;
      if (chunkStartOf(key) + chunkSpan(tier) - tier.slot_seconds >= before) break;
      expired.emplace_back(key);
    }
    RETURN_IF_ERROR(cur.status());
    for (const std::string& key : expired) {
      RETURN_IF_ERROR(WrapStatus("prune traffic history", history->Delete(key)));
    }
    return base::Ok();
  });
}

base::Status TrafficHistoryRepository::RemoveNode(const base::ContextPtr& ctx,
                                                  std::string_view node_id) {
  // Found first in a read, so that removing a node without history writes nothing.
  std::vector<std::string> keys;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * history, historyBucket(tx));
    if (history == nullptr) return base::Ok();
    for (const domain::TrafficTier& tier : domain::kTrafficTiers) {
      // From one chunk start to the next: a lookup per chunk start, not a walk over every node.
      engine::Cursor cur = history->NewCursor();
      cur.Seek(std::string(1, tier.id));
      while (cur.Valid() && cur.key().size() >= kPrefixBytes && cur.key()[0] == tier.id) {
        const std::int64_t c = chunkStartOf(cur.key());
        std::string key = prefix(tier, c) + std::string(node_id);
        ASSIGN_OR_RETURN(std::optional<std::string_view> raw, history->Get(key));
        if (raw) keys.push_back(std::move(key));
        cur.Seek(prefix(tier, c + chunkSpan(tier)));
      }
      RETURN_IF_ERROR(cur.status());
    }
    return base::Ok();
  }));
  if (keys.empty()) return base::Ok();
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * history, historyBucket(tx));
    for (const std::string& key : keys) {
      RETURN_IF_ERROR(WrapStatus("remove traffic history", history->Delete(key)));
    }
    return base::Ok();
  });
}

}  // namespace kvstore
