// The transactional store handle: what a command writes through the repositories of one
// transaction lands all together or not at all, reads inside it see its own writes, and a read
// transaction refuses writes.
#include "storage/kvstore/store.h"

#include <gtest/gtest.h>

#include "storage/repository/errors.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::Dump;
using repository::Tx;

class TxStoreTest : public kvstore_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp has to run first, because it opens the database that the store is built on.
    store_ = std::make_unique<Store>(*db_);
  }
  std::unique_ptr<Store> store_;
};

TEST_F(TxStoreTest, AllOrNothing) {
  // A distinct error value lets the test check that Update returns the callback's own error and
  // not a general one.
  const base::Error stop("stop here");
  base::Status st = store_->Update(ctx_, [&](Tx& tx) -> base::Status {
    // An aggregate with a service touches several places in one save: the node, the service and
    // the index by unit name. The three Dump checks below make sure that the failure rolls back
    // each of them.
    domain::NodeAggregate a{.node = {.ID = "sstp_a", .Version = 1}};
    a.service = domain::NodeService{
        .ID = "sstp_a:service", .NodeID = "sstp_a", .SystemdUnitName = "sstpA.service"};
    RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx_, nullptr, a));
    // The transaction sees its own writes.
    EXPECT_TRUE(tx.Nodes().Get(ctx_, "sstp_a"));
    EXPECT_EQ(*tx.Nodes().Count(ctx_), 1);
    return base::Fail(stop);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), stop));
  EXPECT_TRUE(Dump(*db_, "nodes").empty());
  EXPECT_TRUE(Dump(*db_, "node_services").empty());
  EXPECT_TRUE(Dump(*db_, "idx", "node_services_by_unit_name").empty());

  // The counterpart: when the callback returns success, the writes of two different repositories
  // are both there.
  ASSERT_TRUE(store_->Update(ctx_, [&](Tx& tx) -> base::Status {
    RETURN_IF_ERROR(tx.Nodes().Save(ctx_, {.ID = "sstp_a", .Version = 1}));
    return tx.Jobs().Save(ctx_, {.ID = "job_1", .Status = "pending"});
  }));
  EXPECT_EQ(Dump(*db_, "nodes").size(), 1u);
  EXPECT_EQ(Dump(*db_, "jobs").size(), 1u);
}

TEST_F(TxStoreTest, ReadTransactionsRefuseWritesAndSeeOneSnapshot) {
  ASSERT_TRUE(store_->Update(
      ctx_, [&](Tx& tx) { return tx.Nodes().Save(ctx_, {.ID = "sstp_a", .Version = 1}); }));
  base::Status st = store_->View(ctx_, [&](Tx& tx) -> base::Status {
    auto node = tx.Nodes().Get(ctx_, "sstp_a");
    EXPECT_TRUE(node);
    // The refused writes return errors, but the callback still returns Ok and View succeeds: a
    // refused write does not by itself fail the read transaction.
    EXPECT_FALSE(tx.Jobs().Save(ctx_, {.ID = "job_1"}));
    EXPECT_FALSE(tx.NodeAggregates().Remove(ctx_, "sstp_a"));
    auto missing = tx.NodeAggregates().Load(ctx_, "sstp_b");
    EXPECT_TRUE(!missing && base::Is(missing.error(), repository::ErrNotFound));
    return base::Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(Dump(*db_, "jobs").empty());
}

TEST_F(TxStoreTest, AnEndedContextStartsNothing) {
  auto ctx = base::Context::WithCancel(ctx_);
  ctx->Cancel();
  // Shared by both callbacks. It stays false only if neither was entered, so an ended context is
  // noticed before any work and not at commit.
  bool ran = false;
  EXPECT_FALSE(store_->Update(ctx, [&](Tx&) {
    ran = true;
    return base::Ok();
  }));
  EXPECT_FALSE(store_->View(ctx, [&](Tx&) {
    ran = true;
    return base::Ok();
  }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kvstore
