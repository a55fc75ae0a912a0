// Node routes in bucket "node_routes", found by node id through "idx"/"node_routes_by_node";
// "idx"/"node_routes_by_subnet" keeps remote subnet texts (exactly as stored) unique across routes.
// Saving a record for a node that has one under another id replaces it (see node_companion.h).
#pragma once

#include <string>
#include <string_view>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/node_repositories.h"

namespace kvstore {

class NodeRouteRepository final : public repository::NodeRouteRepository {
 public:
  explicit NodeRouteRepository(DB& db) : scope_(db) {}
  explicit NodeRouteRepository(engine::Tx& tx) : scope_(tx) {}

  base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) override;
  base::Result<domain::NodeRoute> GetByNode(const base::ContextPtr& ctx,
                                            std::string_view node_id) override;
  base::Result<repository::RecordsByNode<domain::NodeRoute>> ListByNode(
      const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::NodeRoute& route) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
