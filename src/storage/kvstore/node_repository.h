// Nodes in bucket "nodes", keyed by node id, without indexes. Save replaces the stored record
// whole; versions are checked by the use cases, never here.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/node_repositories.h"

namespace kvstore {

class NodeRepository final : public repository::NodeRepository {
 public:
  explicit NodeRepository(TxScope scope) : scope_(scope) {}

  base::Result<std::int64_t> Count(const base::ContextPtr& ctx) override;
  // An empty id fails with "node id is required"; an absent id succeeds.
  base::Status Delete(const base::ContextPtr& ctx, std::string_view id) override;
  base::Result<domain::Node> Get(const base::ContextPtr& ctx, std::string_view id) override;
  base::Result<std::vector<domain::Node>> List(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::Node& node) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
