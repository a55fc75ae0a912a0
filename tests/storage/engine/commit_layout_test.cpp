// Where a commit puts its pages. A commit that rewrites the same path as the one before must
// send all its pages to the file in one write: scattered pages cost the disk a request each,
// and a durable commit waits for all of them. Updates all over the tree must still reuse the
// free pages instead of growing the file, and should write few runs too.
#include <gtest/gtest.h>

#include <random>

#include "fault_env.h"
#include "storage/engine/db.h"

namespace engine {
namespace {

constexpr uint32_t kP = 1024;
const std::string kValue(40, 'v');

std::string keyOf(int i) { return "key" + std::to_string(100000 + i); }

class CommitLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Reopen());
    // Deep enough for a commit to rewrite a leaf, its branches and the top-level page.
    ASSERT_TRUE(db_->Update([](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      for (int i = 0; i < 3000; ++i) RETURN_IF_ERROR(b->Put(keyOf(i), kValue));
      return base::Ok();
    }));
  }

  void Reopen() {
    db_.reset();
    DB::Options o;
    o.env = &env_;
    o.page_size = kP;
    auto db = DB::Open("/layout.db", o);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }

  base::Status Put(const std::string& key) {
    return db_->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
      return b->Put(key, kValue);
    });
  }

  engine_test::FaultEnv env_;
  std::unique_ptr<DB> db_;
};

TEST_F(CommitLayoutTest, CommitsOnOnePathWriteTheirPagesInOneRun) {
  // Each value overwrites the same key: the same leaf, branches and top-level page every time.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Put(keyOf(1500)));
  for (int i = 0; i < 50; ++i) {
    const long before = env_.MutatingCalls();
    ASSERT_TRUE(Put(keyOf(1500)));
    // The pages in one write, a sync, the meta, a sync.
    EXPECT_EQ(env_.MutatingCalls() - before, 4) << "commit " << i;
  }
  EXPECT_TRUE(db_->View([](Tx& tx) { return tx.Check(); }));
}

TEST_F(CommitLayoutTest, UpdatesAllOverTheTreeReuseFreePages) {
  const uint64_t start = db_->GetStats().high_water;
  std::mt19937 rng(3);
  const long calls = env_.MutatingCalls();
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(Put(keyOf(static_cast<int>(rng() % 3000))));
  // A leaf somewhere, then its branches, the top-level page and the freelist in one run: on
  // average at most two writes of pages, then a sync, the meta and a sync.
  const double calls_per_commit = static_cast<double>(env_.MutatingCalls() - calls) / 1500;
  EXPECT_LE(calls_per_commit, 2 + 3);
  const DB::Stats s = db_->GetStats();
  // The same keys with the same values: only the few pages kept free for runs are new.
  EXPECT_LE(s.high_water, start + 64 + 16);
  EXPECT_LE(s.free_pages, 64u + 16u);
  // Every page is in use or on the stored freelist, once.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(db_->GetStats().free_pages, s.free_pages);
  EXPECT_TRUE(db_->View([](Tx& tx) { return tx.Check(); }));
}

}  // namespace
}  // namespace engine
