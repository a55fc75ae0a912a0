// The store's own facts for the health query: its configured path and the versions in "meta".
#pragma once

#include "storage/kvstore/db.h"
#include "storage/repository/storage_maintenance_repository.h"

namespace kvstore {

class SystemRepository final : public repository::StorageMaintenanceRepository {
 public:
  explicit SystemRepository(DB& db) : db_(db) {}
  // Fails with "meta bucket missing" or the first failing parseInt, unchanged.
  base::Result<repository::StorageInfo> GetInfo(const base::ContextPtr& ctx) override;

 private:
  DB& db_;
};

}  // namespace kvstore
