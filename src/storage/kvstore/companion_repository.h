// The four node companion records (service, route, runtime state, monitor policy) as the store
// keeps them: one record of each kind per node, found through the node index of its kind (see
// node_companion.h for the save and delete rules). One class serves all four kinds; what tells
// them apart (buckets, second index, error words) is the kind's traits in the .cpp. These are the
// node aggregate repository's parts, not repositories of the use cases.
//   node_services:      second index "node_services_by_unit_name", unit names unique
//   node_routes:        second index "node_routes_by_subnet", subnets (as texts) unique
//   node_runtime_state: second index "node_runtime_state_by_effective_status" (runtimeStatusKey)
//   monitor_policies:   no second index
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "domain/node.h"
#include "storage/kvstore/node_companion.h"
#include "storage/kvstore/tx_scope.h"

namespace kvstore {

template <class T>
class CompanionRepository {
 public:
  explicit CompanionRepository(TxScope scope) : scope_(scope) {}

  // Drops the node's record with its index entries; nothing stored is no error.
  base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id);
  // The node's record, or repository::ErrNotFound.
  base::Result<T> GetByNode(const base::ContextPtr& ctx, std::string_view node_id);
  // Every node's record, read in one pass over the records and one over the node index.
  base::Result<RecordsByNode<T>> ListByNode(const base::ContextPtr& ctx);
  // Replaces the node's record; fails when the record's id, node id or unique key is missing, or
  // when its unique key is another record's.
  base::Status Save(const base::ContextPtr& ctx, const T& record);

 private:
  TxScope scope_;
};

extern template class CompanionRepository<domain::NodeService>;
extern template class CompanionRepository<domain::NodeRoute>;
extern template class CompanionRepository<domain::NodeRuntimeState>;
extern template class CompanionRepository<domain::MonitorPolicy>;

using NodeServiceRepository = CompanionRepository<domain::NodeService>;
using NodeRouteRepository = CompanionRepository<domain::NodeRoute>;
using NodeRuntimeStateRepository = CompanionRepository<domain::NodeRuntimeState>;
using MonitorPolicyRepository = CompanionRepository<domain::MonitorPolicy>;

// The key of a runtime state in its status index: the effective status, a NUL byte, the node id.
std::string runtimeStatusKey(std::string_view effective_status, std::string_view node_id);

}  // namespace kvstore
