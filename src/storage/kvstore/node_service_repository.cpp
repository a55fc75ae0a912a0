/*
 * Binds the shared companion functions to node services, with the systemd unit name as the second
 * key. Writes go through the kind, the keys and the encoded record together; reads fetch the
 * stored text by node id and decode it here.
 */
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
    .record = "node service",
    .index_owner = "node service",
    .second_word = "unit",
};

// One reader serves all calls and instances, created when first needed. It takes the unit name
// from the stored record, so a changed name can be told from the old one; it has to pick the same
// field that Save hands over.
const ReadStored& reader() {
  static const ReadStored reader = ReadStoredAs<domain::NodeService>(
      kKind, [](const domain::NodeService& s) { return s.SystemdUnitName; });
  return reader;
}

}  // namespace

base::Status NodeServiceRepository::DeleteByNode(const base::ContextPtr& ctx,
                                                 std::string_view node_id) {
  return DeleteCompanionByNode(scope_, ctx, kKind, node_id, reader());
}

base::Result<domain::NodeService> NodeServiceRepository::GetByNode(const base::ContextPtr& ctx,
                                                                   std::string_view node_id) {
  // A failed lookup returns here with its own error, so decoding only sees text that was found.
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(scope_, ctx, kKind, node_id));
  return DecodeRecord<domain::NodeService>(raw, DecodeText(kKind));
}

base::Result<repository::RecordsByNode<domain::NodeService>> NodeServiceRepository::ListByNode(
    const base::ContextPtr& ctx) {
  return ListCompanionsByNode<domain::NodeService>(scope_, ctx, kKind);
}

base::Status NodeServiceRepository::Save(const base::ContextPtr& ctx,
                                         const domain::NodeService& service) {
  // Refused before any transaction starts, since an empty field would become an empty key in the
  // bucket or in one of its indexes.
  if (service.ID.empty() || service.NodeID.empty() || service.SystemdUnitName.empty()) {
    return base::Fail("node service id, node_id and systemd_unit_name are required");
  }
  // The new keys travel beside the encoded record, so only the stored one has to be decoded to
  // learn its keys.
  return SaveCompanion(scope_, ctx, kKind,
                       CompanionWrite{service.ID, service.NodeID, service.SystemdUnitName,
                                      base::json::Encode(service)},
                       reader());
}

}  // namespace kvstore
