// Write transactions far larger than a page: random-order inserts, overwrites, deletes and
// nested buckets in one transaction divide nodes while it runs. The result must match a model
// and pass the full check, before and after reopening; a failed one must leave no trace.
// Values of megabytes among small ones keep their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "model.h"
#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::Tree;

constexpr uint32_t kP = 1024;

// The parameter is the store's node entry limit: the default, and a small one that makes
// branch nodes divide as well.
class LargeTxTest : public ::testing::TestWithParam<size_t> {
 protected:
  void Open() {
    db_.reset();
    DB::Options o;
    o.page_size = kP;
    o.max_node_entries = GetParam();
    auto db = DB::Open(dir_.File("large.db"), o);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  // One write transaction: `n` random keys into bucket "b" in random order, every fifth later
  // overwritten and every seventh deleted; a nested bucket "b/nested" filled halfway through.
  base::Status RandomTx(size_t n, Tree& model) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(rng_()));
    return db_->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      Tree& mb = model.buckets["b"];
      for (size_t i = 0; i < keys.size(); ++i) {
        const std::string value(rng_() % 60, static_cast<char>('a' + i % 26));
        RETURN_IF_ERROR(b->Put(keys[i], value));
        mb.values[keys[i]] = value;
        if (i == keys.size() / 2) {
          ASSIGN_OR_RETURN(Bucket * nested, b->CreateBucketIfNotExists("nested"));
          for (size_t j = 0; j < 3000; ++j) {
            const std::string k = "n" + std::to_string(rng_());
            RETURN_IF_ERROR(nested->Put(k, "x"));
            mb.buckets["nested"].values[k] = "x";
          }
        }
      }
      for (size_t i = 0; i < keys.size(); i += 5) {
        RETURN_IF_ERROR(b->Put(keys[i], "over"));
        mb.values[keys[i]] = "over";
      }
      for (size_t i = 0; i < keys.size(); i += 7) {
        RETURN_IF_ERROR(b->Delete(keys[i]));
        mb.values.erase(keys[i]);
      }
      return base::Ok();
    });
  }

  void ExpectStoreIs(const Tree& model) {
    ASSERT_TRUE(db_->View([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Tree got, engine_test::Dump(tx));
      EXPECT_TRUE(got == model) << "store differs from the model";
      return tx.Check();
    }));
  }

  engine_test::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::mt19937_64 rng_{11};
};

TEST_P(LargeTxTest, RandomOrderTransactionsMatchModel) {
  Open();
  Tree model;
  ASSERT_TRUE(RandomTx(20000, model));
  ExpectStoreIs(model);
  // A second one on top of a tree read from pages, deleting half of what is there.
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    auto& values = model.buckets["b"].values;
    for (auto it = values.begin(); it != values.end();) {
      if (rng_() % 2 == 0) {
        RETURN_IF_ERROR(b->Delete(it->first));
        it = values.erase(it);
      } else {
        ++it;
      }
    }
    return base::Ok();
  }));
  ASSERT_TRUE(RandomTx(20000, model));
  ExpectStoreIs(model);
  Open();
  ExpectStoreIs(model);
}

TEST_P(LargeTxTest, FailedLargeTransactionLeavesNoTrace) {
  Open();
  Tree model;
  ASSERT_TRUE(RandomTx(3000, model));
  const DB::Stats before = db_->GetStats();
  Tree scratch = model;
  ASSERT_TRUE(RandomTx(20000, scratch));  // grows the file; then roll one back
  const DB::Stats grown = db_->GetStats();
  model = scratch;
  base::Status st = db_->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    for (int i = 0; i < 20000; ++i) RETURN_IF_ERROR(b->Put("z" + std::to_string(rng_()), "v"));
    return base::Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(db_->GetStats().txid, grown.txid);
  EXPECT_GT(grown.txid, before.txid);
  ExpectStoreIs(model);
}

TEST_P(LargeTxTest, LargeValuesAmongSmallOnesKeepTheirBytes) {
  Open();
  Tree model;
  auto& values = model.buckets["b"].values;
  for (size_t size : {size_t{40} << 10, size_t{3} << 20, size_t{70}, size_t{5} << 20}) {
    for (int i = 0; i < 3; ++i) {
      std::string v(size, '\0');
      for (char& c : v) c = static_cast<char>('a' + rng_() % 26);
      values["v" + std::to_string(size) + "-" + std::to_string(i)] = v;
    }
  }
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (const auto& [k, v] : values) RETURN_IF_ERROR(b->Put(k, v));
    ASSIGN_OR_RETURN(Tree inside, engine_test::Dump(tx));
    EXPECT_TRUE(inside == model) << "inside the transaction";
    return base::Ok();
  }));
  ExpectStoreIs(model);
}

INSTANTIATE_TEST_SUITE_P(NodeLimits, LargeTxTest, ::testing::Values(size_t{1024}, size_t{6}));

}  // namespace
}  // namespace engine
