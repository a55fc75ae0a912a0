/*
 * Binds the shared companion functions to node routes. The kind names the buckets and error words,
 * and the reader recovers the subnet key from a stored route. Saves and deletes pass both, while
 * lookups need only the kind and decode the text they get back.
 */
#include "storage/kvstore/node_route_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

constexpr CompanionKind kKind = {
    .primary = kNodeRoutesBucket,
    .node_index = kRoutesByNode,
    .second_index = kRoutesBySubnet,
    .unique_second = true,
    .record = "node route",
    .index_owner = "node route",
    .second_word = "subnet",
};

// Built on the first call and then shared; initialisation of a function-local static is
// thread-safe. The lambda must return the same text that Save passes as the second key, or the
// index entry of a stored route could not be matched.
const ReadStored& reader() {
  static const ReadStored reader = ReadStoredAs<domain::NodeRoute>(
      kKind, [](const domain::NodeRoute& r) { return r.RemoteSubnet; });
  return reader;
}

}  // namespace

base::Status NodeRouteRepository::DeleteByNode(const base::ContextPtr& ctx,
                                               std::string_view node_id) {
  // The caller knows only the node id, so the subnet key has to come from the stored route through
  // reader().
  return DeleteCompanionByNode(scope_, ctx, kKind, node_id, reader());
}

base::Result<domain::NodeRoute> NodeRouteRepository::GetByNode(const base::ContextPtr& ctx,
                                                               std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(scope_, ctx, kKind, node_id));
  return DecodeRecord<domain::NodeRoute>(raw, DecodeText(kKind));
}

base::Result<repository::RecordsByNode<domain::NodeRoute>> NodeRouteRepository::ListByNode(
    const base::ContextPtr& ctx) {
  return ListCompanionsByNode<domain::NodeRoute>(scope_, ctx, kKind);
}

base::Status NodeRouteRepository::Save(const base::ContextPtr& ctx,
                                       const domain::NodeRoute& route) {
  if (route.ID.empty() || route.NodeID.empty() || route.RemoteSubnet.empty()) {
    return base::Fail("node route id, node_id and remote_subnet are required");
  }
  return SaveCompanion(
      scope_, ctx, kKind,
      CompanionWrite{route.ID, route.NodeID, route.RemoteSubnet, base::json::Encode(route)},
      reader());
}

}  // namespace kvstore
