#include "storage/kvstore/monitor_policy_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

constexpr CompanionKind kKind = {
    .primary = kMonitorPoliciesBucket,
    .node_index = kMonitorPoliciesByNode,
    .second_index = "",
    .unique_second = false,
    .conflict_what = "",
    .read_bucket_missing = "monitor_policies bucket missing",
    .buckets_missing = "monitor policy buckets missing",
    .indexes_missing = "monitor policy indexes missing",
    .decode = "decode monitor policy",
    .decode_existing = "decode existing monitor policy",
    .delete_previous_second = "",
    .delete_previous_node_index = "delete previous monitor policy node index",
    .delete_previous = "delete previous monitor policy",
    .save = "save monitor policy",
    .save_node_index = "save monitor policy node index",
    .save_second = "",
    .delete_second = "",
    .delete_node_index = "delete monitor policy node index",
    .delete_record = "delete monitor policy",
    .record_name = "monitor policy",
};

const ReadStored& Reader() {
  static const ReadStored reader = ReadStoredAs<domain::MonitorPolicy>(kKind.decode_existing);
  return reader;
}

}  // namespace

base::Status MonitorPolicyRepository::DeleteByNode(const base::ContextPtr& ctx,
                                                   std::string_view node_id) {
  return DeleteCompanionByNode(db_, ctx, kKind, node_id, Reader());
}

base::Result<domain::MonitorPolicy> MonitorPolicyRepository::GetByNode(const base::ContextPtr& ctx,
                                                                       std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(db_, ctx, kKind, node_id));
  return DecodeRecord<domain::MonitorPolicy>(raw, kKind.decode);
}

base::Status MonitorPolicyRepository::Save(const base::ContextPtr& ctx,
                                           const domain::MonitorPolicy& policy) {
  if (policy.ID.empty() || policy.NodeID.empty()) {
    return base::Fail("monitor policy id and node_id are required");
  }
  return SaveCompanion(
      db_, ctx, kKind,
      CompanionWrite{policy.ID, policy.NodeID, std::string(), base::json::Encode(policy)},
      Reader());
}

}  // namespace kvstore
