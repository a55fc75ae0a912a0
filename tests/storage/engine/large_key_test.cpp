// Keys far larger than a page, up to the 32 KiB limit, in every place of the tree: leaves and
// branches, top-level and nested buckets, empty and populated ones. Each case must read back
// before and after reopening, pass the full check, and grow the file only by what its data
// needs. A key that does not fit a page beside its neighbours once made every commit add
// branch levels without end; the file grew until the disk was full. Last, the page budget
// that turns any such runaway into a failed commit.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "model.h"
#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::Tree;

enum class Where { kTopEmpty, kTopPopulated, kNestedEmpty, kNestedPopulated };

std::string whereName(Where w) {
  switch (w) {
    case Where::kTopEmpty:
      return "TopEmpty";
    case Where::kTopPopulated:
      return "TopPopulated";
    case Where::kNestedEmpty:
      return "NestedEmpty";
    case Where::kNestedPopulated:
      return "NestedPopulated";
  }
  return "";
}

// gtest finds the printer of a parameter by this name.
void PrintTo(Where w, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << whereName(w);
}

bool nested(Where w) { return w == Where::kNestedEmpty || w == Where::kNestedPopulated; }
bool populated(Where w) { return w == Where::kTopPopulated || w == Where::kNestedPopulated; }

// A key of exactly `size` bytes that sorts right after `prefix`.
std::string largeKey(const std::string& prefix, size_t size) {
  std::string k = prefix;
  for (size_t i = k.size(); i < size; ++i) k.push_back(static_cast<char>('a' + i % 26));
  return k.substr(0, size);
}

// The bucket the case writes into: "top", or "top"/"inner".
base::Result<Bucket*> target(Tx& tx, Where where) {
  ASSIGN_OR_RETURN(Bucket * top, tx.CreateBucketIfNotExists("top"));
  if (!nested(where)) return top;
  return top->CreateBucketIfNotExists("inner");
}

// The model's copy of the target bucket.
Tree& modelTarget(Tree& model, Where where) {
  Tree& top = model.buckets["top"];
  return nested(where) ? top.buckets["inner"] : top;
}

// Key size, where it goes, page size.
using Param = std::tuple<size_t, Where, uint32_t>;

class LargeKeyTest : public ::testing::TestWithParam<Param> {
 protected:
  size_t KeySize() const { return std::get<0>(GetParam()); }
  Where Place() const { return std::get<1>(GetParam()); }
  uint32_t PageSize() const { return std::get<2>(GetParam()); }

  void Open(uint32_t page_size) {
    db_.reset();
    DB::Options o;
    o.page_size = page_size;
    auto db = DB::Open(path_, o);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  base::Status Apply(const std::function<base::Status(Bucket*, Tree&)>& fn) {
    Tree working = model_;
    base::Status st = db_->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, target(tx, Place()));
      return fn(b, modelTarget(working, Place()));
    });
    if (st) model_ = std::move(working);
    return st;
  }

  // The store holds exactly the model: a full scan, a Get of every value, and the page check.
  void ExpectStoreIsModel() {
    ASSERT_TRUE(db_->View([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Tree got, engine_test::Dump(tx));
      EXPECT_TRUE(got == model_) << "want:\n"
                                 << engine_test::Describe(model_) << "got:\n"
                                 << engine_test::Describe(got);
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("top"));
      if (b != nullptr && nested(Place())) {
        ASSIGN_OR_RETURN(b, b->GetBucket("inner"));
      }
      if (b == nullptr) return base::Fail("target bucket missing");
      for (const auto& [k, v] : modelTarget(model_, Place()).values) {
        ASSIGN_OR_RETURN(auto value, b->Get(k));
        EXPECT_TRUE(value.has_value() && *value == v) << "key of " << k.size() << " bytes";
      }
      return tx.Check();
    }));
  }

  engine_test::TempDir dir_;
  const std::string path_ = dir_.File("large_keys.db");
  std::unique_ptr<DB> db_;
  Tree model_;
};

TEST_P(LargeKeyTest, StoredReadBackAndReopened) {
  Open(PageSize());
  if (nested(Place())) {
    // A neighbour of the nested bucket in its parent.
    ASSERT_TRUE(db_->Update([](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * top, tx.CreateBucket("top"));
      return top->Put("beside", "inner");
    }));
    model_.buckets["top"].values["beside"] = "inner";
  }
  ASSERT_TRUE(Apply([&](Bucket* b, Tree& m) -> base::Status {
    if (!populated(Place())) return base::Ok();
    for (int i = 0; i < 300; ++i) {
      const std::string key = "k" +
                              std::string(i < 10    ? "00"
                                          : i < 100 ? "0"
                                                    : "") +
                              std::to_string(i);
      RETURN_IF_ERROR(b->Put(key, std::string(20, 'v')));
      m.values[key] = std::string(20, 'v');
    }
    return base::Ok();
  }));

  // Three large keys in one commit, among the small ones (when there are any): at least one
  // of them starts a page and so is also a branch key.
  const DB::Stats before = db_->GetStats();
  std::vector<std::string> large;
  for (const char* prefix : {"k050", "k150", "k250"}) large.push_back(largeKey(prefix, KeySize()));
  ASSERT_TRUE(Apply([&](Bucket* b, Tree& m) -> base::Status {
    for (const std::string& k : large) {
      RETURN_IF_ERROR(b->Put(k, "large"));
      m.values[k] = "large";
    }
    return base::Ok();
  }));
  ExpectStoreIsModel();

  // The file grows by what the data needs: each key once in a leaf and at most once in each
  // of a few branch levels, whole pages each, plus the rewritten path, metas and freelist.
  const DB::Stats after = db_->GetStats();
  const size_t key_pages = (KeySize() + 64 + PageSize() - 1) / PageSize();
  const size_t allowed = large.size() * 4 * key_pages + 16;
  EXPECT_LE(after.high_water - before.high_water, allowed);
  EXPECT_LE(std::filesystem::file_size(path_), 2 * after.high_water * PageSize());

  // One byte over the limit is refused, as a key and as a bucket name, and changes nothing.
  const std::string too_large = largeKey("k100", kMaxKeySize + 1);
  base::Status refused = Apply([&](Bucket* b, Tree&) { return b->Put(too_large, "x"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrKeyTooLarge)) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(), "key too large");
  refused = Apply([&](Bucket* b, Tree&) -> base::Status {
    auto created = b->CreateBucket(too_large);
    return created ? base::Fail("created") : base::Status(created.error());
  });
  EXPECT_TRUE(!refused && base::Is(refused.error(), ErrKeyTooLarge));
  EXPECT_EQ(db_->GetStats().txid, after.txid);

  // A bucket named by a large key, holding a large key, next to the others.
  const std::string name = largeKey("k200", KeySize());
  ASSERT_TRUE(Apply([&](Bucket* b, Tree& m) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * child, b->CreateBucket(name));
    RETURN_IF_ERROR(child->Put(large[0], "inside"));
    m.buckets[name].values[large[0]] = "inside";
    return base::Ok();
  }));
  ExpectStoreIsModel();

  // Reopened with the page size read from the file.
  Open(0);
  ASSERT_EQ(db_->PageSize(), PageSize());
  ExpectStoreIsModel();

  // Overwritten, then deleted: the tree shrinks back around the small keys.
  ASSERT_TRUE(Apply([&](Bucket* b, Tree& m) -> base::Status {
    RETURN_IF_ERROR(b->Put(large[1], std::string(3 * PageSize(), 'w')));
    m.values[large[1]] = std::string(3 * PageSize(), 'w');
    return base::Ok();
  }));
  ExpectStoreIsModel();
  ASSERT_TRUE(Apply([&](Bucket* b, Tree& m) -> base::Status {
    for (const std::string& k : large) {
      RETURN_IF_ERROR(b->Delete(k));
      m.values.erase(k);
    }
    RETURN_IF_ERROR(b->DeleteBucket(name));
    m.buckets.erase(name);
    return base::Ok();
  }));
  ExpectStoreIsModel();
  Open(0);
  ExpectStoreIsModel();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeKeyTest,
    ::testing::Combine(::testing::Values(size_t{4000}, size_t{4100}, size_t{8000}, kMaxKeySize),
                       ::testing::Values(Where::kTopEmpty, Where::kTopPopulated,
                                         Where::kNestedEmpty, Where::kNestedPopulated),
                       ::testing::Values(uint32_t{1024}, uint32_t{4096})),
    [](const ::testing::TestParamInfo<Param>& info) {
      return "Key" + std::to_string(std::get<0>(info.param)) + "_" +
             whereName(std::get<1>(info.param)) + "_Page" + std::to_string(std::get<2>(info.param));
    });

// The case found in the field: a store holding one record takes a key of 4,060 bytes and more
// on 4 KiB pages. The commit must succeed and the file stay within what the key needs.
TEST(LargeKeyFileGrowth, KeyJustOverAPageBesideOneRecord) {
  engine_test::TempDir dir;
  const std::string path = dir.File("grow.db");
  DB::Options o;
  o.page_size = 4096;
  auto opened = DB::Open(path, o);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<DB> db = std::move(*opened);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("nodes"));
    return b->Put("a", "record");
  }));
  for (size_t size : {size_t{4060}, size_t{4081}, size_t{4100}, size_t{6000}}) {
    SCOPED_TRACE(size);
    const uint64_t file_before = std::filesystem::file_size(path);
    const DB::Stats before = db->GetStats();
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("nodes"));
      return b->Put(largeKey("n" + std::to_string(size), size), "record");
    }));
    const DB::Stats after = db->GetStats();
    // The key lies in a leaf and in the branch above it, two pages each; the root bucket's
    // page, the freelist and the pages freed but not yet reusable add a few. With so few free
    // pages a commit takes its run of new pages at the end, leaving those free pages unused.
    EXPECT_LE(after.high_water - before.high_water, 12u + before.free_pages);
    EXPECT_LE(std::filesystem::file_size(path), std::max<uint64_t>(file_before, 64 * 4096));
  }
  ASSERT_TRUE(db->View([](Tx& tx) { return tx.Check(); }));
}

// Hundreds of keys of random sizes up to the limit, in random order, in one transaction on
// small pages, with nodes divided while it runs: branch pages of two huge keys each, many
// levels. Then half of them deleted in another.
TEST(LargeKeyMany, RandomSizesInRandomOrder) {
  engine_test::TempDir dir;
  for (size_t max_entries : {size_t{1024}, size_t{4}}) {
    SCOPED_TRACE(max_entries);
    DB::Options o;
    o.page_size = 1024;
    o.max_node_entries = max_entries;
    auto opened = DB::Open(dir.File("many" + std::to_string(max_entries) + ".db"), o);
    ASSERT_TRUE(opened) << opened.error().Text();
    std::unique_ptr<DB> db = std::move(*opened);
    std::mt19937 rng(5);
    std::map<std::string, std::string> want;
    while (want.size() < 300) {
      const size_t size = rng() % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % kMaxKeySize;
      want[largeKey("k" + std::to_string(rng()), size)] = std::to_string(size);
    }
    std::vector<std::pair<std::string, std::string>> order(want.begin(), want.end());
    std::shuffle(order.begin(), order.end(), rng);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      for (const auto& [k, v] : order) RETURN_IF_ERROR(b->Put(k, v));
      return base::Ok();
    }));
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
      for (size_t i = 0; i < order.size(); i += 2) {
        RETURN_IF_ERROR(b->Delete(order[i].first));
        want.erase(order[i].first);
      }
      return base::Ok();
    }));
    ASSERT_TRUE(db->View([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
      auto it = want.begin();
      Cursor c = b->NewCursor();
      for (c.First(); c.Valid(); c.Next(), ++it) {
        if (it == want.end() || c.key() != it->first || c.value() != it->second) {
          return base::Fail("scan differs at a key of " + std::to_string(c.key().size()) +
                            " bytes");
        }
      }
      RETURN_IF_ERROR(c.status());
      EXPECT_TRUE(it == want.end());
      return tx.Check();
    }));
  }
}

// The guard behind every commit: one that wants more pages than its budget fails with
// ErrPageBudget, leaves the file showing the previous commit, and the store goes on working.
// A small fixed budget stands in for a runaway split.
TEST(PageBudget, CommitOverBudgetFailsAndLeavesNoTrace) {
  engine_test::TempDir dir;
  const std::string path = dir.File("budget.db");
  DB::Options o;
  o.page_size = 1024;
  o.commit_page_budget = 3;
  auto opened = DB::Open(path, o);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<DB> db = std::move(*opened);
  auto put = [&](const std::string& key, size_t value_size) {
    return db->Update([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      return b->Put(key, std::string(value_size, 'v'));
    });
  };
  ASSERT_TRUE(put("small", 10));
  const DB::Stats before = db->GetStats();

  base::Status st = put(largeKey("large", kMaxKeySize), 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrPageBudget)) << st.error().Text();
  const DB::Stats after = db->GetStats();
  EXPECT_EQ(after.txid, before.txid);
  EXPECT_EQ(after.high_water, before.high_water);

  ASSERT_TRUE(put("small2", 10));
  auto expect_keys = [&](size_t want) {
    ASSERT_TRUE(db->View([&](Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
      size_t n = 0;
      Cursor c = b->NewCursor();
      for (c.First(); c.Valid(); c.Next()) ++n;
      EXPECT_EQ(n, want);
      return tx.Check();
    }));
  };
  expect_keys(2);

  // Reopened with the budget computed from the data, the same commit goes through.
  db.reset();
  opened = DB::Open(path, DB::Options{});
  ASSERT_TRUE(opened) << opened.error().Text();
  db = std::move(*opened);
  ASSERT_TRUE(put(largeKey("large", kMaxKeySize), 100));
  expect_keys(3);
}

// A value one byte over the limit is refused before any of it is read: the bytes are a
// reserved, untouched mapping.
TEST(ValueLimit, ValueOverTheLimitIsRefused) {
  engine_test::TempDir dir;
  auto opened = DB::Open(dir.File("value.db"), DB::Options{});
  ASSERT_TRUE(opened) << opened.error().Text();
  const size_t size = kMaxValueSize + 1;
  void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(bytes, MAP_FAILED);
  base::Status st = (*opened)->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    return b->Put("k", std::string_view(static_cast<const char*>(bytes), size));
  });
  munmap(bytes, size);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrValueTooLarge));
  EXPECT_EQ(st.error().Text(), "value too large");
}

}  // namespace
}  // namespace engine
