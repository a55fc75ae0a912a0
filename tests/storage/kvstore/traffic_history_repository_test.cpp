// The traffic history's bucket: sums per slot across chunk boundaries, reads by window, totals
// per node, pruning by age, removing one node, the stored bytes themselves, and damage.
#include "storage/kvstore/traffic_history_repository.h"

#include <limits>

#include "storage/kvstore/layout.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using domain::kTraffic5Min;
using domain::kTrafficDaily;
using domain::kTrafficHourly;
using repository::TrafficAdd;
using repository::TrafficSlot;

// 2026-03-11T00:00:00Z: a day, an hour and a 32-day boundary apart from nothing in particular.
constexpr std::int64_t kDay = 1773187200;

std::string describe(const std::vector<TrafficSlot>& slots) {
  std::string out;
  for (const TrafficSlot& s : slots) {
    out += std::to_string(s.start - kDay) + ":" + std::to_string(s.rx_bytes) + "/" +
           std::to_string(s.tx_bytes) + " ";
  }
  return out;
}

class TrafficHistoryTest : public kvstore_test::StoreTest {
 protected:
  TrafficHistoryRepository Repo() { return TrafficHistoryRepository(TxScope(*db_)); }
  void Add(const domain::TrafficTier& tier, std::vector<TrafficAdd> adds) {
    auto st = Repo().Add(ctx_, tier, adds);
    ASSERT_TRUE(st) << st.error().Text();
  }
  std::vector<TrafficSlot> Read(const domain::TrafficTier& tier, std::string_view node,
                                std::int64_t from, std::int64_t to) {
    auto r = Repo().Read(ctx_, tier, node, from, to);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<TrafficSlot>{};
  }
  std::map<std::string, std::string> Raw() {
    return kvstore_test::Dump(*db_, kTrafficHistoryBucket);
  }
};

TEST_F(TrafficHistoryTest, AddsSumPerSlotAndReadByWindow) {
  // Before anything is written there is no bucket, and reads find nothing.
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay, kDay + 86400)), "");
  Add(kTraffic5Min, {{"sstp_a", kDay + 3300, 10, 1},  // 00:55, last slot of the first hour
                     {"sstp_a", kDay + 3600, 20, 2},  // 01:00, first of the next
                     {"sstp_b", kDay + 3600, 99, 9},
                     {"sstp_a", kDay + 3300, 5, 5}});  // the same slot again: summed
  Add(kTraffic5Min, {{"sstp_a", kDay + 3600, 1, 1}});
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay, kDay + 7200)), "3300:15/6 3600:21/3 ");
  // Windows are half open and cut inside chunks.
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay + 3600, kDay + 3900)), "3600:21/3 ");
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay, kDay + 3600)), "3300:15/6 ");
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay + 3600, kDay + 3600)), "");
  // Tiers are apart.
  EXPECT_EQ(describe(Read(kTrafficHourly, "sstp_a", kDay, kDay + 7200)), "");
  // A node whose id extends another's is another node.
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_", kDay, kDay + 7200)), "");

  // Totals over a window, every node in id order.
  auto totals = Repo().Totals(ctx_, kTraffic5Min, kDay + 3300, kDay + 7200);
  ASSERT_TRUE(totals);
  ASSERT_EQ(totals->size(), 2u);
  EXPECT_EQ((*totals)[0].node_id, "sstp_a");
  EXPECT_EQ((*totals)[0].rx_bytes, 36u);
  EXPECT_EQ((*totals)[0].tx_bytes, 9u);
  EXPECT_EQ((*totals)[1].node_id, "sstp_b");
  EXPECT_EQ((*totals)[1].rx_bytes, 99u);
  auto later = Repo().Totals(ctx_, kTraffic5Min, kDay + 3900, kDay + 7200);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

TEST_F(TrafficHistoryTest, SumsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Add(kTrafficDaily, {{"sstp_a", kDay, kMax - 1, 7}, {"sstp_a", kDay, 5, kMax}});
  auto slots = Read(kTrafficDaily, "sstp_a", kDay, kDay + 86400);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].rx_bytes, kMax);
  EXPECT_EQ(slots[0].tx_bytes, kMax);
}

// A chunk's value as the file holds it: the version, the mask of the slots in use, and 16
// bytes a slot (received, sent; little-endian) for all `slots` of the chunk.
std::string chunkValue(int slots, std::map<int, std::pair<std::uint64_t, std::uint64_t>> used) {
  std::string v(5 + 16 * slots, '\0');
  v[0] = 1;
  std::uint32_t mask = 0;
  for (const auto& [index, bytes] : used) {
    mask |= 1u << index;
    for (int i = 0; i < 8; ++i) {
      v[5 + 16 * index + i] = static_cast<char>(bytes.first >> (8 * i));
      v[5 + 16 * index + 8 + i] = static_cast<char>(bytes.second >> (8 * i));
    }
  }
  for (int i = 0; i < 4; ++i) v[1 + i] = static_cast<char>(mask >> (8 * i));
  return v;
}

// The bytes on disk are the file format: a chunk's key is the tier, its start and the node; its
// value has the same size from the first sample on.
TEST_F(TrafficHistoryTest, StoredBytes) {
  Add(kTraffic5Min, {{"sstp_b", kDay + 600, 300, 0}, {"sstp_a", kDay + 3300, 1, 2}});
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 2u);
  std::string start(8, '\0');
  const std::uint64_t bits = static_cast<std::uint64_t>(kDay) ^ (std::uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) start[i] = static_cast<char>(bits >> (56 - 8 * i));
  // One chunk start for both (the hour from kDay), node ids after it.
  EXPECT_EQ(raw.begin()->first, "m" + start + "sstp_a");
  EXPECT_EQ(raw.begin()->second, chunkValue(12, {{11, {1, 2}}}));
  EXPECT_EQ(raw.rbegin()->first, "m" + start + "sstp_b");
  EXPECT_EQ(raw.rbegin()->second, chunkValue(12, {{2, {300, 0}}}));
  Add(kTraffic5Min, {{"sstp_b", kDay, 7, 7}, {"sstp_b", kDay + 600, 1, 1}});
  EXPECT_EQ(Raw().rbegin()->second, chunkValue(12, {{0, {7, 7}}, {2, {301, 1}}}));
  Add(kTrafficDaily, {{"sstp_a", kDay, 1, 1}});
  for (const auto& [key, value] : Raw()) {
    EXPECT_EQ(value.size(), key[0] == 'd' ? 5u + 32 * 16 : 5u + 12 * 16)
        << "a value's size is its tier's";
  }
}

TEST_F(TrafficHistoryTest, PruneDropsWholeChunksPastTheCut) {
  for (std::int64_t h = 0; h < 4; ++h) {
    Add(kTraffic5Min, {{"sstp_a", kDay + h * 3600, 1, 1}, {"sstp_b", kDay + h * 3600 + 300, 2, 2}});
  }
  Add(kTrafficHourly, {{"sstp_a", kDay, 1, 1}});
  // Cut at 02:30: the chunks of hours 0 and 1 are wholly before it and go; hour 2 stays whole.
  ASSERT_TRUE(Repo().Prune(ctx_, kTraffic5Min, kDay + 2 * 3600 + 1800));
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay, kDay + 86400)), "7200:1/1 10800:1/1 ");
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_b", kDay, kDay + 86400)), "7500:2/2 11100:2/2 ");
  EXPECT_EQ(describe(Read(kTrafficHourly, "sstp_a", kDay, kDay + 86400)), "0:1/1 ");
  // A chunk goes only once its last slot started before the cut.
  ASSERT_TRUE(Repo().Prune(ctx_, kTraffic5Min, kDay + 3 * 3600 - 300));
  EXPECT_EQ(Raw().size(), 5u);
  ASSERT_TRUE(Repo().Prune(ctx_, kTraffic5Min, kDay + 3 * 3600 - 299));
  EXPECT_EQ(Raw().size(), 3u);
}

TEST_F(TrafficHistoryTest, RemoveNodeTakesEveryTierAndSparesOthers) {
  for (const domain::TrafficTier& tier : domain::kTrafficTiers) {
    for (std::int64_t i = 0; i < 3; ++i) {
      const std::int64_t at = kDay + i * 40 * tier.slot_seconds;  // several chunks apart
      Add(tier, {{"sstp_a", at, 1, 1}, {"sstp_ab", at, 2, 2}, {"sstp_b", at, 3, 3}});
    }
  }
  const size_t all = Raw().size();
  ASSERT_TRUE(Repo().RemoveNode(ctx_, "sstp_ab"));
  EXPECT_EQ(Raw().size(), all - 9);
  for (const auto& [key, value] : Raw()) EXPECT_FALSE(key.ends_with("sstp_ab")) << key;
  EXPECT_EQ(Read(kTrafficDaily, "sstp_a", kDay, kDay + 200 * 86400).size(), 3u);
  // Nothing left to remove is no error, and neither is a store without the bucket.
  EXPECT_TRUE(Repo().RemoveNode(ctx_, "sstp_ab"));
}

TEST_F(TrafficHistoryTest, RemovingWithoutHistoryWritesNothing) {
  // No bucket: the removal of a node that never had traffic leaves the file as it was, and
  // needs no write transaction (so it also runs inside a read one).
  auto st = db_->View(ctx_, [&](engine::Tx& tx) {
    return TrafficHistoryRepository(TxScope(tx)).RemoveNode(ctx_, "sstp_a");
  });
  EXPECT_TRUE(st) << st.error().Text();
  auto bucket = db_->View(ctx_, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(kTrafficHistoryBucket));
    return b == nullptr ? base::Ok() : base::Fail("bucket made");
  });
  EXPECT_TRUE(bucket) << bucket.error().Text();
}

TEST_F(TrafficHistoryTest, DamagedChunkIsReported) {
  Add(kTraffic5Min, {{"sstp_a", kDay, 1, 1}});
  const std::string key = Raw().begin()->first;
  const std::string good = chunkValue(12, {{0, {1, 1}}});
  std::string wrong_version = good, stray_mask = good, stray_bytes = good;
  wrong_version[0] = 2;
  stray_mask[2] = 0x10;     // bit 12: a 13th slot
  stray_bytes[5 + 16] = 1;  // slot 1 holds bytes without being in use
  for (const std::string& bad :
       {std::string(), good.substr(1), good + '\0', wrong_version, stray_mask, stray_bytes}) {
    kvstore_test::PutRaw(*db_, kTrafficHistoryBucket, key, bad);
    auto r = Repo().Read(ctx_, kTraffic5Min, "sstp_a", kDay, kDay + 3600);
    ASSERT_FALSE(r) << testing::PrintToString(bad);
    EXPECT_EQ(r.error().Text(), "traffic history: damaged chunk");
    EXPECT_FALSE(Repo().Add(ctx_, kTraffic5Min, {{"sstp_a", kDay, 1, 1}}));
  }
  kvstore_test::PutRaw(*db_, kTrafficHistoryBucket, key, good);
  EXPECT_EQ(describe(Read(kTraffic5Min, "sstp_a", kDay, kDay + 3600)), "0:1/1 ");
}

}  // namespace
}  // namespace kvstore
