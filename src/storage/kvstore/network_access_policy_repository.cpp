#include "storage/kvstore/network_access_policy_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

constexpr std::string_view kPolicyMissing = "network_access bucket missing";

}  // namespace

base::Result<domain::NetworkAccessPolicy> NetworkAccessPolicyRepository::Get(
    const base::ContextPtr& ctx) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket,
                     RequireBucket(tx, kNetworkAccessBucket, kPolicyMissing));
    ASSIGN_OR_RETURN(raw, GetCopy(*bucket, kPolicyKey));
    return base::Ok();
  }));
  if (!raw.has_value()) return base::Fail(repository::ErrNotFound);
  return DecodeRecord<domain::NetworkAccessPolicy>(*raw, "decode network access policy");
}

base::Status NetworkAccessPolicyRepository::Save(const base::ContextPtr& ctx,
                                                 const domain::NetworkAccessPolicy& policy) {
  if (policy.ID.empty()) return base::Fail("network access policy id is required");
  const std::string value = base::json::Encode(policy);
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket,
                     RequireBucket(tx, kNetworkAccessBucket, kPolicyMissing));
    return WrapStatus("save network access policy", bucket->Put(kPolicyKey, value));
  });
}

}  // namespace kvstore
