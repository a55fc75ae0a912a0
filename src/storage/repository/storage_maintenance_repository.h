// What the health query learns about the store itself.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "storage/repository/storage_info.h"

namespace repository {

class StorageMaintenanceRepository {
 public:
  virtual ~StorageMaintenanceRepository() = default;
  // The configured path and the versions read back from the store's meta data.
  virtual base::Result<StorageInfo> GetInfo(const base::ContextPtr& ctx) = 0;
};

}  // namespace repository
