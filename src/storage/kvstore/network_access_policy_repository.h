// The single network access policy, stored under the key "policy" of bucket "network_access"
// whatever the record's id.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/network_access_policy_repository.h"

namespace kvstore {

class NetworkAccessPolicyRepository final : public repository::NetworkAccessPolicyRepository {
 public:
  explicit NetworkAccessPolicyRepository(TxScope scope) : scope_(scope) {}

  base::Result<domain::NetworkAccessPolicy> Get(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx,
                    const domain::NetworkAccessPolicy& policy) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
