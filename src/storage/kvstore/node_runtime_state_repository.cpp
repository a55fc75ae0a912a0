#include "storage/kvstore/node_runtime_state_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

constexpr CompanionKind kKind = {
    .primary = kNodeRuntimeStateBucket,
    .node_index = kRuntimeByNode,
    .second_index = kRuntimeByEffectiveStatus,
    .unique_second = false,
    .conflict_what = "",
    .read_bucket_missing = "node_runtime_state bucket missing",
    .buckets_missing = "node runtime state buckets missing",
    .indexes_missing = "node runtime state indexes missing",
    .decode = "decode node runtime state",
    .decode_existing = "decode existing node runtime state",
    .delete_previous_second = "delete previous runtime status index",
    .delete_previous_node_index = "delete previous runtime node index",
    .delete_previous = "delete previous node runtime state",
    .save = "save node runtime state",
    .save_node_index = "save runtime node index",
    .save_second = "save runtime status index",
    .delete_second = "delete runtime status index",
    .delete_node_index = "delete runtime node index",
    .delete_record = "delete node runtime state",
    .record_name = "node runtime state",
};

const ReadStored& Reader() {
  static const ReadStored reader = ReadStoredAs<domain::NodeRuntimeState>(
      kKind.decode_existing, [](const domain::NodeRuntimeState& s) {
        return runtimeStatusKey(s.EffectiveStatus, s.NodeID);
      });
  return reader;
}

}  // namespace

std::string runtimeStatusKey(std::string_view effective_status, std::string_view node_id) {
  std::string key(effective_status);
  key.push_back('\0');
  key.append(node_id);
  return key;
}

base::Status NodeRuntimeStateRepository::DeleteByNode(const base::ContextPtr& ctx,
                                                      std::string_view node_id) {
  return DeleteCompanionByNode(db_, ctx, kKind, node_id, Reader());
}

base::Result<domain::NodeRuntimeState> NodeRuntimeStateRepository::GetByNode(
    const base::ContextPtr& ctx, std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(db_, ctx, kKind, node_id));
  return DecodeRecord<domain::NodeRuntimeState>(raw, kKind.decode);
}

base::Status NodeRuntimeStateRepository::Save(const base::ContextPtr& ctx,
                                              const domain::NodeRuntimeState& state) {
  if (state.ID.empty() || state.NodeID.empty()) {
    return base::Fail("node runtime state id and node_id are required");
  }
  return SaveCompanion(
      db_, ctx, kKind,
      CompanionWrite{state.ID, state.NodeID, runtimeStatusKey(state.EffectiveStatus, state.NodeID),
                     base::json::Encode(state)},
      Reader());
}

}  // namespace kvstore
