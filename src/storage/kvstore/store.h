// The store handle as the use cases reach it: repository::Store over one open DB. Each View or
// Update opens one engine transaction and hands the command the repositories of that
// transaction (see repository/store.h for the contract).
#pragma once

#include "storage/kvstore/db.h"
#include "storage/repository/store.h"

namespace kvstore {

class Store final : public repository::Store {
 public:
  // `db` must outlive the Store.
  explicit Store(DB& db) : db_(db) {}

  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override;
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override;

 private:
  DB& db_;
};

}  // namespace kvstore
