// Node runtime states in bucket "node_runtime_state", found by node id through
// "idx"/"node_runtime_state_by_node"; "idx"/"node_runtime_state_by_effective_status" holds one
// entry per state under runtimeStatusKey. Nothing reads the status index yet; it is kept exact so
// that a status query can rely on it.
// Saving a record for a node that has one under another id replaces it (see node_companion.h).
#pragma once

#include <string>
#include <string_view>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/node_repositories.h"

namespace kvstore {

// The status-index key: the effective status as stored, one zero byte, the node id.
std::string runtimeStatusKey(std::string_view effective_status, std::string_view node_id);

class NodeRuntimeStateRepository final : public repository::NodeRuntimeStateRepository {
 public:
  explicit NodeRuntimeStateRepository(DB& db) : scope_(db) {}
  explicit NodeRuntimeStateRepository(engine::Tx& tx) : scope_(tx) {}

  base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) override;
  base::Result<domain::NodeRuntimeState> GetByNode(const base::ContextPtr& ctx,
                                                   std::string_view node_id) override;
  base::Result<repository::RecordsByNode<domain::NodeRuntimeState>> ListByNode(
      const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::NodeRuntimeState& state) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
