#include "storage/kvstore/node_service_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

constexpr CompanionKind kKind = {
    .primary = kNodeServicesBucket,
    .node_index = kServicesByNode,
    .second_index = kServicesByUnitName,
    .unique_second = true,
    .conflict_what = "unit",
    .read_bucket_missing = "node_services bucket missing",
    .buckets_missing = "node service buckets missing",
    .indexes_missing = "node service indexes missing",
    .decode = "decode node service",
    .decode_existing = "decode existing node service",
    .delete_previous_second = "delete previous node service unit index",
    .delete_previous_node_index = "delete previous node service node index",
    .delete_previous = "delete previous node service",
    .save = "save node service",
    .save_node_index = "save node service node index",
    .save_second = "save node service unit index",
    .delete_second = "delete node service unit index",
    .delete_node_index = "delete node service node index",
    .delete_record = "delete node service",
    .record_name = "node service",
};

const ReadStored& Reader() {
  static const ReadStored reader = ReadStoredAs<domain::NodeService>(
      kKind.decode_existing, [](const domain::NodeService& s) { return s.SystemdUnitName; });
  return reader;
}

}  // namespace

base::Status NodeServiceRepository::DeleteByNode(const base::ContextPtr& ctx,
                                                 std::string_view node_id) {
  return DeleteCompanionByNode(db_, ctx, kKind, node_id, Reader());
}

base::Result<domain::NodeService> NodeServiceRepository::GetByNode(const base::ContextPtr& ctx,
                                                                   std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(db_, ctx, kKind, node_id));
  return DecodeRecord<domain::NodeService>(raw, kKind.decode);
}

base::Status NodeServiceRepository::Save(const base::ContextPtr& ctx,
                                         const domain::NodeService& service) {
  if (service.ID.empty() || service.NodeID.empty() || service.SystemdUnitName.empty()) {
    return base::Fail("node service id, node_id and systemd_unit_name are required");
  }
  return SaveCompanion(db_, ctx, kKind,
                       CompanionWrite{service.ID, service.NodeID, service.SystemdUnitName,
                                      base::json::Encode(service)},
                       Reader());
}

}  // namespace kvstore
