// The node-side repositories: nodes, and the four companion records of which a node has at most
// one each, found through the node's id. Use cases reach the store only through these
// interfaces, inside the transaction a command opened (store.h); a standalone implementation
// runs each call in a transaction of its own and fails with the context's error when the
// context has already ended. Only Get and GetByNode report ErrNotFound, and deleting something
// absent succeeds. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/node.h"

namespace repository {

// Every node's companion record of one kind, keyed by node id: what GetByNode would give for
// each node that has one, read in one pass instead of one lookup per node.
template <class T>
using RecordsByNode = std::unordered_map<std::string, T>;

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

// Saving a record for a node that already has one under another id replaces that record.
class NodeServiceRepository {
 public:
  virtual ~NodeServiceRepository() = default;
  virtual base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) = 0;
  virtual base::Result<domain::NodeService> GetByNode(const base::ContextPtr& ctx,
                                                      std::string_view node_id) = 0;
  // Unit names are unique across services.
  virtual base::Result<RecordsByNode<domain::NodeService>> ListByNode(
      const base::ContextPtr& ctx) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::NodeService& service) = 0;
};

class NodeRouteRepository {
 public:
  virtual ~NodeRouteRepository() = default;
  virtual base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) = 0;
  virtual base::Result<domain::NodeRoute> GetByNode(const base::ContextPtr& ctx,
                                                    std::string_view node_id) = 0;
  // Remote subnets (as texts) are unique across routes.
  virtual base::Result<RecordsByNode<domain::NodeRoute>> ListByNode(
      const base::ContextPtr& ctx) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::NodeRoute& route) = 0;
};

class NodeRuntimeStateRepository {
 public:
  virtual ~NodeRuntimeStateRepository() = default;
  virtual base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) = 0;
  virtual base::Result<domain::NodeRuntimeState> GetByNode(const base::ContextPtr& ctx,
                                                           std::string_view node_id) = 0;
  virtual base::Result<RecordsByNode<domain::NodeRuntimeState>> ListByNode(
      const base::ContextPtr& ctx) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::NodeRuntimeState& state) = 0;
};

class MonitorPolicyRepository {
 public:
  virtual ~MonitorPolicyRepository() = default;
  virtual base::Status DeleteByNode(const base::ContextPtr& ctx, std::string_view node_id) = 0;
  virtual base::Result<domain::MonitorPolicy> GetByNode(const base::ContextPtr& ctx,
                                                        std::string_view node_id) = 0;
  virtual base::Result<RecordsByNode<domain::MonitorPolicy>> ListByNode(
      const base::ContextPtr& ctx) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::MonitorPolicy& policy) = 0;
};

}  // namespace repository
