// The single network access policy. A new store holds none: Get then reports ErrNotFound and the
// network use cases work with their default policy.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "domain/network_access.h"

namespace repository {

class NetworkAccessPolicyRepository {
 public:
  virtual ~NetworkAccessPolicyRepository() = default;
  virtual base::Result<domain::NetworkAccessPolicy> Get(const base::ContextPtr& ctx) = 0;
  // Replaces the stored policy, whatever its id.
  virtual base::Status Save(const base::ContextPtr& ctx,
                            const domain::NetworkAccessPolicy& policy) = 0;
};

}  // namespace repository
