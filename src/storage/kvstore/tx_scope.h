// Where a repository's calls run: each in a transaction of its own on the store handle, or all
// inside one transaction that a command opened through kvstore::Store. Inside a given
// transaction the context is not looked at again (as in DB::View and DB::Update), and a write
// into a read transaction fails. A write gate, when the transaction has one, is asked before
// every repository write and fails that write with its error (tests cut the store off there).
#pragma once

#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "storage/kvstore/db.h"

namespace kvstore {

using WriteGate = std::function<base::Status()>;

class TxScope {
 public:
  TxScope(DB& db) : db_(&db) {}  // NOLINT(google-explicit-constructor): a scope is its handle
  TxScope(engine::Tx& tx, const WriteGate* gate = nullptr)  // NOLINT(google-explicit-constructor)
      : tx_(&tx), gate_(gate) {}

  base::Status Read(const base::ContextPtr& ctx, const DB::TxFn& fn) const {
    return tx_ != nullptr ? fn(*tx_) : db_->View(ctx, fn);
  }
  base::Status Write(const base::ContextPtr& ctx, const DB::TxFn& fn) const {
    if (tx_ == nullptr) return db_->Update(ctx, fn);
    if (!tx_->writable()) return base::Fail("store write inside a read transaction");
    if (gate_ != nullptr && *gate_) RETURN_IF_ERROR((*gate_)());
    return fn(*tx_);
  }
  // Runs `fn` with a scope that keeps all its calls in one transaction: this scope's own, or a
  // new one on the handle (a write transaction when `write`).
  base::Status Together(const base::ContextPtr& ctx, bool write,
                        const std::function<base::Status(const TxScope&)>& fn) const {
    if (tx_ != nullptr) return fn(*this);
    auto inner = [&](engine::Tx& tx) { return fn(TxScope(tx)); };
    return write ? db_->Update(ctx, inner) : db_->View(ctx, inner);
  }

 private:
  DB* db_ = nullptr;
  engine::Tx* tx_ = nullptr;
  const WriteGate* gate_ = nullptr;
};

}  // namespace kvstore
