// Audit entries in bucket "audit_logs", keyed by audit id; they are never removed.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/audit_log_repository.h"

namespace kvstore {

class AuditLogRepository final : public repository::AuditLogRepository {
 public:
  explicit AuditLogRepository(TxScope scope) : scope_(scope) {}

  // Newest created_at first.
  base::Result<std::vector<domain::AuditLog>> List(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::AuditLog& entry) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
