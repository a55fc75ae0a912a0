// Host and system events in bucket "system_events"; the controller only reads them.
#pragma once

#include "storage/kvstore/db.h"
#include "storage/repository/system_event_repository.h"

namespace kvstore {

class SystemEventRepository final : public repository::SystemEventRepository {
 public:
  explicit SystemEventRepository(DB& db) : db_(db) {}

  // In ascending byte order of the keys, unsorted otherwise.
  base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx) override;

 private:
  DB& db_;
};

}  // namespace kvstore
