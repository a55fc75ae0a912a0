// Node services in bucket "node_services", found by node id through "idx"/"node_services_by_node";
// "idx"/"node_services_by_unit_name" keeps unit names (exactly as stored) unique across services.
// Saving a record for a node that has one under another id replaces it (see node_companion.h).
#pragma once

#include <string>
#include <string_view>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/node_repositories.h"

namespace kvstore {

class NodeServiceRepository final : public repository::NodeServiceRepository {
 public:
  explicit NodeServiceRepository(DB& db) : scope_(db) {}
  explicit NodeServiceRepository(engine::Tx& tx) : scope_(tx) {}

  base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) override;
  base::Result<domain::NodeService> GetByNode(const base::ContextPtr& ctx,
                                              std::string_view node_id) override;
  base::Result<repository::RecordsByNode<domain::NodeService>> ListByNode(
      const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::NodeService& service) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
