/*
 * Binds the shared companion functions to node runtime states. Unlike a plain field value, the
 * second index key is composed from status and node id, and both the reader and Save build it with
 * runtimeStatusKey. That shared function keeps the key of a stored state equal to the one it was
 * saved under.
 */
#include "storage/kvstore/node_runtime_state_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

// Many nodes may share a status, so the second index is not declared unique; the node id inside
// the key keeps their entries apart.
constexpr CompanionKind kKind = {
    .primary = kNodeRuntimeStateBucket,
    .node_index = kRuntimeByNode,
    .second_index = kRuntimeByEffectiveStatus,
    .unique_second = false,
    .record = "node runtime state",
    .index_owner = "runtime",
    .second_word = "status",
};

const ReadStored& reader() {
  static const ReadStored reader =
      ReadStoredAs<domain::NodeRuntimeState>(kKind, [](const domain::NodeRuntimeState& s) {
        return runtimeStatusKey(s.EffectiveStatus, s.NodeID);
      });
  return reader;
}

}  // namespace

// For "online" and "n1" the key has 9 bytes: 6 of status, the zero byte and 2 of id. Without the
// separator, "a" with "bc" and "ab" with "c" would both give "abc".
std::string runtimeStatusKey(std::string_view effective_status, std::string_view node_id) {
  std::string key(effective_status);
  key.push_back('\0');
  key.append(node_id);
  return key;
}

base::Status NodeRuntimeStateRepository::DeleteByNode(const base::ContextPtr& ctx,
                                                      std::string_view node_id) {
  return DeleteCompanionByNode(scope_, ctx, kKind, node_id, reader());
}

base::Result<domain::NodeRuntimeState> NodeRuntimeStateRepository::GetByNode(
    const base::ContextPtr& ctx, std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(scope_, ctx, kKind, node_id));
  return DecodeRecord<domain::NodeRuntimeState>(raw, DecodeText(kKind));
}

base::Result<repository::RecordsByNode<domain::NodeRuntimeState>>
NodeRuntimeStateRepository::ListByNode(const base::ContextPtr& ctx) {
  return ListCompanionsByNode<domain::NodeRuntimeState>(scope_, ctx, kKind);
}

base::Status NodeRuntimeStateRepository::Save(const base::ContextPtr& ctx,
                                              const domain::NodeRuntimeState& state) {
  // The effective status may be empty; its key then starts with the zero byte and still ends in
  // the node id.
  if (state.ID.empty() || state.NodeID.empty()) {
    return base::Fail("node runtime state id and node_id are required");
  }
  return SaveCompanion(
      scope_, ctx, kKind,
      CompanionWrite{state.ID, state.NodeID, runtimeStatusKey(state.EffectiveStatus, state.NodeID),
                     base::json::Encode(state)},
      reader());
}

}  // namespace kvstore
