// The store handle as the use cases reach it: repository::Store over one open DB. Each View or
// Update opens one engine transaction and hands the command the repositories of that
// transaction (see repository/store.h for the contract). A write gate, when given, is asked
// before every repository write of an Update (tx_scope.h); tests fail chosen writes with it.
#pragma once

#include "storage/kvstore/db.h"
#include "storage/kvstore/tx_scope.h"
#include "storage/repository/store.h"

namespace kvstore {

class Store final : public repository::Store {
 public:
  // `db` must outlive the Store.
  explicit Store(DB& db, WriteGate gate = nullptr) : db_(db), gate_(std::move(gate)) {}

  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override;
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override;

 private:
  DB& db_;
  WriteGate gate_;
};

}  // namespace kvstore
