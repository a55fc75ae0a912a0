// The store handle as the use cases reach it: repository::Store over one open DB. Each View or
// Update opens one engine transaction and hands the command the repositories of that
// transaction (see repository/store.h for the contract).
#pragma once

#include <cstddef>

#include "storage/kvstore/db.h"
#include "storage/kvstore/retention.h"
#include "storage/repository/store.h"

namespace kvstore {

// How many jobs and audit entries the store keeps (see retention.h).
struct Retention {
  std::size_t jobs = kDefaultJobRetention;
  std::size_t audit_logs = kDefaultAuditRetention;
};

class Store final : public repository::Store {
 public:
  // `db` must outlive the Store.
  explicit Store(DB& db, Retention retention = {}) : db_(db), retention_(retention) {}

  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override;
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override;

 private:
  DB& db_;
  const Retention retention_;
};

}  // namespace kvstore
