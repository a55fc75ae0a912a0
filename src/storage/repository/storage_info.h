// The store's own facts as the health query reports them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_codec.h"

namespace repository {

struct StorageInfo {
  std::string Path;  // the store file path as configured
  std::int64_t SchemaVersion = 0;
  std::int64_t StorageModelVersion = 0;

  static const base::json::Fields<StorageInfo>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<StorageInfo> f = {
        F("path", &StorageInfo::Path),
        F("schema_version", &StorageInfo::SchemaVersion),
        F("storage_model_version", &StorageInfo::StorageModelVersion),
    };
    return f;
  }
};

}  // namespace repository
