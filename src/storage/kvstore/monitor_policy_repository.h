// Monitor policies in bucket "monitor_policies", found by node id through
// "idx"/"monitor_policies_by_node"; there is no second index.
// Saving a record for a node that has one under another id replaces it (see node_companion.h).
#pragma once

#include <string>
#include <string_view>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/node_repositories.h"

namespace kvstore {

class MonitorPolicyRepository final : public repository::MonitorPolicyRepository {
 public:
  explicit MonitorPolicyRepository(DB& db) : scope_(db) {}
  explicit MonitorPolicyRepository(engine::Tx& tx) : scope_(tx) {}

  base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) override;
  base::Result<domain::MonitorPolicy> GetByNode(const base::ContextPtr& ctx,
                                                std::string_view node_id) override;
  base::Result<repository::RecordsByNode<domain::MonitorPolicy>> ListByNode(
      const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::MonitorPolicy& policy) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
