// The node-side repositories: the nodes alone (lookups, counts, the list), and the node
// aggregates, through which a node is read and written together with its four companion
// records. Use cases reach the store only through these interfaces, inside the transaction a
// command opened (store.h); a standalone implementation runs each call in a transaction of its
// own and fails with the context's error when the context has already ended. Only Get and Load
// report ErrNotFound, and removing something absent succeeds. Implementations are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/node.h"
#include "domain/node_aggregate.h"

namespace repository {

class NodeRepository {
 public:
  virtual ~NodeRepository() = default;
  virtual base::Result<std::int64_t> Count(const base::ContextPtr& ctx) = 0;
  virtual base::Status Delete(const base::ContextPtr& ctx, std::string_view id) = 0;
  virtual base::Result<domain::Node> Get(const base::ContextPtr& ctx, std::string_view id) = 0;
  // Every node in ascending byte order of the ids.
  virtual base::Result<std::vector<domain::Node>> List(const base::ContextPtr& ctx) = 0;
  // Replaces whatever is stored under the node's id; versions are the caller's business.
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::Node& node) = 0;
};

// A node with its companions, read and written as one. The store keeps unit names and remote
// subnets unique across nodes: Save frees the keys of what it replaces before it writes what
// replaces them, and refuses a key another node holds.
class NodeAggregates {
 public:
  virtual ~NodeAggregates() = default;
  // The node with whatever companions are stored for it; ErrNotFound without the node.
  virtual base::Result<domain::NodeAggregate> Load(const base::ContextPtr& ctx,
                                                   std::string_view node_id) = 0;
  // Every stored node with its companions, in ascending byte order of the node ids, read in one
  // pass per kind of record.
  virtual base::Result<std::vector<domain::NodeAggregate>> List(const base::ContextPtr& ctx) = 0;
  // Writes `after` where `before` stood (null: nothing was stored under after's id). Records
  // equal in both are left alone; a companion `after` lacks, and every record under before's
  // id when the two ids differ (a rename, which also ends the node's traffic history), is
  // removed. The node is written first, so a failure midway never loses it; the transaction is
  // then to be discarded (store.h).
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::NodeAggregate* before,
                            const domain::NodeAggregate& after) = 0;
  // Removes the node's monitor policy, route, service, runtime state, traffic history and the
  // node, in that order; nothing stored is no error.
  virtual base::Status Remove(const base::ContextPtr& ctx, std::string_view node_id) = 0;
};

}  // namespace repository
