/*
 * Stores one monitor policy per node by passing this kind's constants to the shared companion
 * functions. Those functions receive the scope and context and do the storage work; what remains
 * here is checking required fields, encoding on save and decoding on a single read.
 */
#include "storage/kvstore/monitor_policy_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

// With no second index, second_index and second_word stay empty and unique_second is false.
constexpr CompanionKind kKind = {
    .primary = kMonitorPoliciesBucket,
    .node_index = kMonitorPoliciesByNode,
    .second_index = "",
    .unique_second = false,
    .record = "monitor policy",
    .index_owner = "monitor policy",
    .second_word = "",
};

const ReadStored& reader() {
  // Made on the first call and shared by later saves and deletes. No key function is passed, as
  // this kind has no second key.
  static const ReadStored reader = ReadStoredAs<domain::MonitorPolicy>(kKind);
  return reader;
}

}  // namespace

base::Status MonitorPolicyRepository::DeleteByNode(const base::ContextPtr& ctx,
                                                   std::string_view node_id) {
  return DeleteCompanionByNode(scope_, ctx, kKind, node_id, reader());
}

base::Result<domain::MonitorPolicy> MonitorPolicyRepository::GetByNode(const base::ContextPtr& ctx,
                                                                       std::string_view node_id) {
  // An error from the lookup is returned before any decoding, so the decode text appears only for
  // a record that was found.
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(scope_, ctx, kKind, node_id));
  return DecodeRecord<domain::MonitorPolicy>(raw, DecodeText(kKind));
}

base::Result<repository::RecordsByNode<domain::MonitorPolicy>> MonitorPolicyRepository::ListByNode(
    const base::ContextPtr& ctx) {
  return ListCompanionsByNode<domain::MonitorPolicy>(scope_, ctx, kKind);
}

base::Status MonitorPolicyRepository::Save(const base::ContextPtr& ctx,
                                           const domain::MonitorPolicy& policy) {
  // Checked before SaveCompanion is called, so an incomplete policy never reaches the store.
  if (policy.ID.empty() || policy.NodeID.empty()) {
    return base::Fail("monitor policy id and node_id are required");
  }
  // The third field is the second key, left empty for this kind; the fourth is the encoded record.
  return SaveCompanion(
      scope_, ctx, kKind,
      CompanionWrite{policy.ID, policy.NodeID, std::string(), base::json::Encode(policy)},
      reader());
}

}  // namespace kvstore
