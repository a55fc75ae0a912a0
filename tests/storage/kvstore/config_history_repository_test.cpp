// The configuration history against a model: after every append each kept entry's state reads
// back exactly as it was appended, however many records changed in between; the bound drops the
// oldest entries with all they left in the store; an unchanged state and an id out of order add
// nothing.
#include "storage/kvstore/config_history_repository.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "storage/repository/errors.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::StoreTest;
using repository::HistoryState;

domain::ConfigHistoryEntry entry(int n) {
  domain::ConfigHistoryEntry e;
  e.ID = "hist_" + std::string(18 - std::to_string(n).size(), '0') + "1" + std::to_string(n);
  e.Hash = "hash-" + std::to_string(n);
  e.Action = "node.update";
  return e;
}

// Every raw key under the history bucket, nested ones as "undo/<key>".
std::vector<std::string> storedKeys(DB& db) {
  std::vector<std::string> keys;
  EXPECT_TRUE(db.View(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * root, tx.GetBucket(kConfigHistoryBucket));
    if (root == nullptr) return base::Ok();
    for (std::string_view name : {"entries", "head", "undo"}) {
      ASSIGN_OR_RETURN(engine::Bucket * b, root->GetBucket(name));
      engine::Cursor c = b->NewCursor();
      for (c.First(); c.Valid(); c.Next())
        keys.push_back(std::string(name) + "/" + std::string(c.key()));
    }
    return base::Ok();
  }));
  return keys;
}

class ConfigHistoryTest : public StoreTest {
 protected:
  ConfigHistoryRepository Repo() { return ConfigHistoryRepository(TxScope(*db_)); }
};

TEST_F(ConfigHistoryTest, AnEmptyStoreHasNoHistory) {
  auto history = Repo();
  auto list = history.List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(base::Is(history.Get(ctx_, "hist_1").error(), repository::ErrNotFound));
  EXPECT_TRUE(base::Is(history.State(ctx_, "hist_1").error(), repository::ErrNotFound));
}

// States that add, change and drop records of every kind, appended through a bound of 5: each
// kept entry gives back its own state, and what the dropped entries left is gone.
TEST_F(ConfigHistoryTest, EveryKeptEntryReadsBackItsOwnState) {
  constexpr size_t kLimit = 5;
  auto history = Repo();
  std::map<std::string, HistoryState> model;  // entry id -> state appended
  std::vector<std::string> order;
  HistoryState state = {{"n:a", "a1"}, {"p", "policy"}};
  for (int step = 0; step < 12; ++step) {
    // Each step changes a different mix: one record rewritten, one added, one dropped.
    state["n:a"] = "a" + std::to_string(step);
    if (step % 2 == 0) state["r:" + std::to_string(step)] = "rule";
    if (step % 3 == 0) state.erase("r:" + std::to_string(step - 2));
    if (step == 7) state.clear();
    const domain::ConfigHistoryEntry e = entry(step);
    auto added = history.Append(ctx_, e, state, kLimit);
    ASSERT_TRUE(added) << added.error().Text();
    ASSERT_TRUE(added->has_value()) << "step " << step;
    model[e.ID] = state;
    order.push_back(e.ID);

    auto list = history.List(ctx_);
    ASSERT_TRUE(list);
    const size_t kept = std::min(order.size(), kLimit);
    ASSERT_EQ(list->size(), kept);
    for (size_t i = 0; i < kept; ++i) {
      const std::string& id = order[order.size() - 1 - i];
      EXPECT_EQ((*list)[i].ID, id) << "newest first";
      auto back = history.State(ctx_, id);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, model[id]) << "step " << step << ", entry " << id;
    }
    if (order.size() > kLimit) {
      const std::string& gone = order[order.size() - 1 - kLimit];
      EXPECT_TRUE(base::Is(history.Get(ctx_, gone).error(), repository::ErrNotFound));
      for (const std::string& key : storedKeys(*db_)) {
        EXPECT_FALSE(key.find(gone) != std::string::npos) << key << " outlived its entry";
      }
    }
  }
}

TEST_F(ConfigHistoryTest, ChangesCountTheRecordsThatDiffer) {
  auto history = Repo();
  auto first = history.Append(ctx_, entry(1), {{"n:a", "1"}, {"n:b", "1"}, {"p", "x"}}, 10);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Changes, 3);
  auto second = history.Append(ctx_, entry(2), {{"n:a", "2"}, {"n:c", "1"}, {"p", "x"}}, 10);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Changes, 3);  // a changed, b dropped, c added
  auto stored = history.Get(ctx_, entry(2).ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Changes, 3);
  EXPECT_EQ(stored->Hash, "hash-2");
}

TEST_F(ConfigHistoryTest, AnUnchangedStateOrAnIDOutOfOrderAddsNothing) {
  auto history = Repo();
  const HistoryState state = {{"n:a", "1"}, {"p", "x"}};
  ASSERT_TRUE(history.Append(ctx_, entry(2), state, 10));
  const std::vector<std::string> before = storedKeys(*db_);

  auto same = history.Append(ctx_, entry(3), state, 10);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_FALSE(same->has_value());
  auto older = history.Append(ctx_, entry(1), {{"p", "y"}}, 10);
  EXPECT_FALSE(older);
  auto again = history.Append(ctx_, entry(2), {{"p", "y"}}, 10);
  EXPECT_FALSE(again);
  EXPECT_EQ(storedKeys(*db_), before);
  EXPECT_EQ(history.List(ctx_)->size(), 1u);
}

}  // namespace
}  // namespace kvstore
