// How full the engine keeps its pages when a tree grows one small transaction at a time: random
// inserts must not leave a trail of near-empty pages, ascending ones should leave full pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fault_env.h"
#include "storage/engine/db.h"

namespace engine {
namespace {

constexpr uint32_t kP = 1024;
constexpr size_t kKeys = 600;
const std::string kValue(40, 'v');

// Pages in use after putting `keys` into one bucket, one write transaction each.
size_t pagesAfterSingleInserts(const std::vector<std::string>& keys) {
  engine_test::FaultEnv env;
  DB::Options o;
  o.env = &env;
  o.page_size = kP;
  auto db = DB::Open("/fill.db", o);
  EXPECT_TRUE(db);
  EXPECT_TRUE((*db)->Update([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    (void)b;
    return base::Ok();
  }));
  for (const std::string& k : keys) {
    EXPECT_TRUE((*db)->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
      return b->Put(k, kValue);
    }));
  }
  EXPECT_TRUE((*db)->View([](Tx& tx) { return tx.Check(); }));
  const DB::Stats s = (*db)->GetStats();
  return s.high_water - s.free_pages;
}

std::vector<std::string> makeKeys() {
  std::vector<std::string> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.push_back("key" + std::to_string(100000 + i));
  return keys;
}

// Pages the entries would take if every page were full.
size_t fullPages() {
  const size_t entry = 16 + makeKeys()[0].size() + kValue.size();
  return (kKeys * entry + kP - 1) / kP;
}

TEST(FillTest, RandomInsertsKeepPagesAtLeastHalfFull) {
  std::vector<std::string> keys = makeKeys();
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  const size_t pages = pagesAfterSingleInserts(keys);
  // Split pages are at least half full; metas, freelist and branch pages add a few.
  EXPECT_LE(pages, 2 * fullPages() + 6) << "full pages would be " << fullPages();
}

TEST(FillTest, AscendingInsertsFillPages) {
  const size_t pages = pagesAfterSingleInserts(makeKeys());
  EXPECT_LE(pages, fullPages() + fullPages() / 8 + 6) << "full pages would be " << fullPages();
}

}  // namespace
}  // namespace engine
