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
    .conflict_what = "subnet",
    .read_bucket_missing = "node_routes bucket missing",
    .buckets_missing = "node route buckets missing",
    .indexes_missing = "node route indexes missing",
    .decode = "decode node route",
    .decode_existing = "decode existing node route",
    .delete_previous_second = "delete previous node route subnet index",
    .delete_previous_node_index = "delete previous node route node index",
    .delete_previous = "delete previous node route",
    .save = "save node route",
    .save_node_index = "save node route node index",
    .save_second = "save node route subnet index",
    .delete_second = "delete node route subnet index",
    .delete_node_index = "delete node route node index",
    .delete_record = "delete node route",
    .record_name = "node route",
};

const ReadStored& Reader() {
  static const ReadStored reader = ReadStoredAs<domain::NodeRoute>(
      kKind.decode_existing, [](const domain::NodeRoute& r) { return r.RemoteSubnet; });
  return reader;
}

}  // namespace

base::Status NodeRouteRepository::DeleteByNode(const base::ContextPtr& ctx,
                                               std::string_view node_id) {
  return DeleteCompanionByNode(db_, ctx, kKind, node_id, Reader());
}

base::Result<domain::NodeRoute> NodeRouteRepository::GetByNode(const base::ContextPtr& ctx,
                                                               std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(db_, ctx, kKind, node_id));
  return DecodeRecord<domain::NodeRoute>(raw, kKind.decode);
}

base::Status NodeRouteRepository::Save(const base::ContextPtr& ctx,
                                       const domain::NodeRoute& route) {
  if (route.ID.empty() || route.NodeID.empty() || route.RemoteSubnet.empty()) {
    return base::Fail("node route id, node_id and remote_subnet are required");
  }
  return SaveCompanion(
      db_, ctx, kKind,
      CompanionWrite{route.ID, route.NodeID, route.RemoteSubnet, base::json::Encode(route)},
      Reader());
}

}  // namespace kvstore
