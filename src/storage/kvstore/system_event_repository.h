// Host and system events in bucket "system_events", keyed by event id; kept at the newest
// repository::kEventRetention (retention.h), pruned by the transaction that adds one.
#pragma once

#include <cstddef>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/system_event_repository.h"

namespace kvstore {

class SystemEventRepository final : public repository::SystemEventRepository {
 public:
  explicit SystemEventRepository(TxScope scope,
                                 std::size_t retention = repository::kEventRetention)
      : scope_(scope), retention_(retention) {}

  // In ascending byte order of the keys, unsorted otherwise.
  base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx) override;
  base::Result<std::vector<domain::SystemEvent>> ListNewest(const base::ContextPtr& ctx,
                                                            std::size_t limit) override;
  base::Result<std::vector<domain::SystemEvent>> ListAfter(const base::ContextPtr& ctx,
                                                           std::string_view after,
                                                           std::size_t limit) override;
  base::Status Add(const base::ContextPtr& ctx, const domain::SystemEvent& event) override;

 private:
  TxScope scope_;
  std::size_t retention_;
};

}  // namespace kvstore
