// Many random transactions of puts, deletes, nested buckets, rollbacks and reopens, checked
// against an in-memory model after every transaction and inside transactions.
#include "model.h"

#include <gtest/gtest.h>

#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::Tree;

// Every value of the model read back with Get; bucket names and a missing key read as absent.
base::Status checkGets(Bucket* b, const Tree& model) {
  for (const auto& [key, value] : model.values) {
    ASSIGN_OR_RETURN(auto got, b->Get(key));
    EXPECT_TRUE(got.has_value() && *got == value) << "key " << key;
  }
  ASSIGN_OR_RETURN(auto missing, b->Get("k-never-written"));
  EXPECT_FALSE(missing.has_value());
  for (const auto& [name, sub] : model.buckets) {
    ASSIGN_OR_RETURN(auto as_value, b->Get(name));
    EXPECT_FALSE(as_value.has_value()) << "bucket " << name;
    ASSIGN_OR_RETURN(Bucket * child, b->GetBucket(name));
    if (child == nullptr) return base::Fail("missing bucket " + name);
    RETURN_IF_ERROR(checkGets(child, sub));
  }
  return base::Ok();
}

struct ModelCase {
  uint32_t page_size;
  uint32_t seed;
  int transactions;
  // Small limits make write transactions divide leaf and branch nodes all the time.
  size_t max_node_entries = 1024;
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, MatchesModel) {
  const ModelCase& mc = GetParam();
  engine_test::TempDir dir;
  const std::string path = dir.File("model.db");
  DB::Options options;
  options.page_size = mc.page_size;
  options.max_node_entries = mc.max_node_entries;
  auto opened = DB::Open(path, options);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<DB> db = std::move(*opened);
  std::mt19937 rng(mc.seed);
  Tree model;
  const base::Error rollback("roll back");

  for (int t = 0; t < mc.transactions; ++t) {
    SCOPED_TRACE("transaction " + std::to_string(t));
    const bool commit = rng() % 5 != 0;
    Tree working = model;
    const int nops = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 200 : 25));
    base::Status st = db->Update([&](Tx& tx) -> base::Status {
      for (int i = 0; i < nops; ++i) {
        const engine_test::Op op = engine_test::RandomOp(rng, working, mc.page_size);
        engine_test::ApplyToModel(working, op);
        RETURN_IF_ERROR(engine_test::ApplyToTx(tx, op));
      }
      // Reads inside the transaction see its own writes.
      ASSIGN_OR_RETURN(Tree inside, engine_test::Dump(tx));
      EXPECT_TRUE(inside == working) << "inside the transaction";
      for (const auto& [name, sub] : working.buckets) {
        ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket(name));
        if (b == nullptr) return base::Fail("missing bucket " + name);
        RETURN_IF_ERROR(checkGets(b, sub));
      }
      if (!commit) return base::Fail(rollback);
      return base::Ok();
    });
    if (commit) {
      ASSERT_TRUE(st) << st.error().Text();
      model = std::move(working);
    } else {
      ASSERT_FALSE(st);
      ASSERT_TRUE(st.error().SameAs(rollback)) << st.error().Text();
    }
    base::Status check = db->View([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Tree seen, engine_test::Dump(tx));
      EXPECT_TRUE(seen == model) << "want:\n"
                                 << engine_test::Describe(model) << "got:\n"
                                 << engine_test::Describe(seen);
      for (const auto& [name, sub] : model.buckets) {
        ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket(name));
        if (b == nullptr) return base::Fail("missing bucket " + name);
        RETURN_IF_ERROR(checkGets(b, sub));
      }
      return tx.Check();
    });
    ASSERT_TRUE(check) << check.error().Text();
    if (rng() % 15 == 0) {
      ASSERT_TRUE(db->Close());
      db.reset();
      DB::Options reopen;
      reopen.max_node_entries = mc.max_node_entries;
      auto again = DB::Open(path, reopen);
      ASSERT_TRUE(again) << again.error().Text();
      db = std::move(*again);
      ASSERT_EQ(db->PageSize(), mc.page_size);
    }
  }
  EXPECT_FALSE(model.buckets.empty());
}

INSTANTIATE_TEST_SUITE_P(Random, ModelTest,
                         ::testing::Values(ModelCase{1024, 1, 300}, ModelCase{1024, 2, 300},
                                           ModelCase{4096, 3, 300}, ModelCase{4096, 4, 200},
                                           ModelCase{1024, 5, 300, 4}, ModelCase{4096, 6, 200, 5}));

}  // namespace
}  // namespace engine
