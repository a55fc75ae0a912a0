// Power cuts at every write and sync of a run of committed transactions. After each cut the
// store must open and show exactly the transactions whose meta reached the disk: never a mix.
#include <gtest/gtest.h>

#include "fault_env.h"
#include "model.h"
#include "storage/engine/db.h"

namespace engine {
namespace {

using engine_test::FaultEnv;
using engine_test::Op;
using engine_test::Tree;

constexpr char kPath[] = "/mem/store.db";

base::Status runTx(DB& db, const std::vector<Op>& ops) {
  return db.Update([&](Tx& tx) -> base::Status {
    for (const Op& op : ops) RETURN_IF_ERROR(engine_test::ApplyToTx(tx, op));
    return base::Ok();
  });
}

class CrashTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CrashTest, ShowsExactlyTheDurableTransactions) {
  const uint32_t page_size = GetParam();
  // The workload and the model after each of its transactions.
  std::mt19937 gen(11);
  std::vector<std::vector<Op>> txs;
  std::vector<Tree> models{Tree{}};
  for (int t = 0; t < 8; ++t) {
    Tree m = models.back();
    std::vector<Op> ops;
    for (int i = 0, n = 1 + static_cast<int>(gen() % 25); i < n; ++i) {
      ops.push_back(engine_test::RandomOp(gen, m, page_size));
      engine_test::ApplyToModel(m, ops.back());
    }
    txs.push_back(std::move(ops));
    models.push_back(std::move(m));
  }
  DB::Options options;
  options.page_size = page_size;

  long total = 0;
  {
    FaultEnv env;
    options.env = &env;
    auto db = DB::Open(kPath, options);
    ASSERT_TRUE(db) << db.error().Text();
    const long start = env.MutatingCalls();
    for (const auto& ops : txs) ASSERT_TRUE(runTx(**db, ops));
    total = env.MutatingCalls() - start;
  }
  ASSERT_GT(total, 8 * 4);

  for (long cut = 0; cut <= total; ++cut) {
    FaultEnv env;
    options.env = &env;
    size_t committed = 0;
    {
      auto db = DB::Open(kPath, options);
      ASSERT_TRUE(db) << db.error().Text();
      env.CutPowerAfter(cut);
      for (const auto& ops : txs) {
        base::Status st = runTx(**db, ops);
        if (!st) {
          ASSERT_TRUE(base::Is(st.error(), engine_test::ErrPowerCut)) << st.error().Text();
          break;
        }
        ++committed;
      }
    }
    ASSERT_EQ(committed == txs.size(), cut >= total);
    for (uint32_t seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " calls, seed " + std::to_string(seed));
      std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(cut));
      std::vector<FaultEnv::Applied> writes;
      const std::vector<uint8_t> image = env.CrashImage(kPath, rng, &writes);
      // The next transaction shows only if its meta record (the first 80 bytes of its meta
      // page write) reached the image.
      const uint64_t next_txid = committed + 2;
      bool meta_landed = false;
      for (const auto& w : writes) {
        if (w.offset == (next_txid % 2) * page_size && w.size == page_size && w.applied >= 80) {
          meta_landed = true;
        }
      }
      const size_t want = committed + (meta_landed ? 1 : 0);

      FaultEnv after;
      after.SetFile(kPath, image);
      DB::Options reopen;
      reopen.env = &after;
      auto db = DB::Open(kPath, reopen);
      ASSERT_TRUE(db) << db.error().Text();
      ASSERT_TRUE((*db)->View([&](Tx& tx) -> base::Status {
        ASSIGN_OR_RETURN(Tree seen, engine_test::Dump(tx));
        EXPECT_TRUE(seen == models[want]) << "want state after " << want << " transactions";
        return tx.Check();
      }));
      // The file stays writable.
      ASSERT_TRUE((*db)->Update([](Tx& tx) -> base::Status {
        ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("after"));
        return b->Put("k", "v");
      }));
      ASSERT_TRUE((*db)->View([](Tx& tx) { return tx.Check(); }));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CrashTest, ::testing::Values(1024u, 4096u));

}  // namespace
}  // namespace engine
