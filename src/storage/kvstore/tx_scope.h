// Where a repository's calls run: each in a transaction of its own on the store handle, or all
// inside one transaction that a command opened through kvstore::Store. Inside a given
// transaction the context is not looked at again (as in DB::View and DB::Update), and a write
// into a read transaction fails.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "storage/kvstore/db.h"

namespace kvstore {

class TxScope {
 public:
  explicit TxScope(DB& db) : db_(&db) {}
  explicit TxScope(engine::Tx& tx) : tx_(&tx) {}

  base::Status Read(const base::ContextPtr& ctx, const DB::TxFn& fn) const {
    return tx_ != nullptr ? fn(*tx_) : db_->View(ctx, fn);
  }
  base::Status Write(const base::ContextPtr& ctx, const DB::TxFn& fn) const {
    if (tx_ == nullptr) return db_->Update(ctx, fn);
    if (!tx_->writable()) return base::Fail("store write inside a read transaction");
    return fn(*tx_);
  }

 private:
  DB* db_ = nullptr;
  engine::Tx* tx_ = nullptr;
};

}  // namespace kvstore
