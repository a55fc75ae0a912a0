// The store handle as the use cases reach it: repository::Store over one open DB. Each View or
// Update opens one engine transaction and hands the command the repositories of that
// transaction (see repository/store.h for the contract). A write gate, when given, is asked
// before every repository write of an Update (tx_scope.h); tests fail chosen writes with it.
#pragma once

#include <cstddef>

#include "storage/kvstore/db.h"
#include "storage/kvstore/retention.h"
#include "storage/kvstore/tx_scope.h"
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
  explicit Store(DB& db, Retention retention = {}, WriteGate gate = nullptr)
      : db_(db), retention_(retention), gate_(std::move(gate)) {}

  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override;
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override;

 private:
  DB& db_;
  const Retention retention_;
  WriteGate gate_;
};

}  // namespace kvstore
