// The node aggregates as the store keeps them: the node in "nodes" and each companion in its own
// bucket with its indexes (companion_repository.h), all read or written in one transaction.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/node_repositories.h"

namespace kvstore {

class NodeAggregateRepository final : public repository::NodeAggregates {
 public:
  explicit NodeAggregateRepository(TxScope scope) : scope_(scope) {}

  base::Result<domain::NodeAggregate> Load(const base::ContextPtr& ctx,
                                           std::string_view node_id) override;
  base::Result<std::vector<domain::NodeAggregate>> List(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::NodeAggregate* before,
                    const domain::NodeAggregate& after) override;
  base::Status Remove(const base::ContextPtr& ctx, std::string_view node_id) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
