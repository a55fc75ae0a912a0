// Host and system events in bucket "system_events"; vpndeck only reads them.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/system_event_repository.h"

namespace kvstore {

class SystemEventRepository final : public repository::SystemEventRepository {
 public:
  explicit SystemEventRepository(TxScope scope) : scope_(scope) {}

  // In ascending byte order of the keys, unsorted otherwise.
  base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
