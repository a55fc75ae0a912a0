// Audit entries in bucket "audit_logs", keyed by audit id. A save that adds an entry keeps the
// bucket at its newest `retention` entries (see retention.h).
#pragma once

#include <cstddef>

#include "storage/kvstore/retention.h"
#include "storage/kvstore/tx_scope.h"
#include "storage/repository/audit_log_repository.h"

namespace kvstore {

class AuditLogRepository final : public repository::AuditLogRepository {
 public:
  explicit AuditLogRepository(TxScope scope, std::size_t retention = kDefaultAuditRetention)
      : scope_(scope), retention_(retention) {}

  // Newest created_at first.
  base::Result<std::vector<domain::AuditLog>> List(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::AuditLog& entry) override;

 private:
  TxScope scope_;
  std::size_t retention_;
};

}  // namespace kvstore
