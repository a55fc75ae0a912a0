// Stored port forwards. A rule holds its external binding (lower-cased address, port and
// lower-cased protocol) when it is enabled and not archived; at most one rule holds a binding.
// Rules are never deleted, only archived. Calls work inside the caller's store transaction
// (store.h), or standalone in one transaction each.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/nat_rule.h"

namespace repository {

class NATRuleRepository {
 public:
  virtual ~NATRuleRepository() = default;
  // Rules of the node that are not archived, disabled ones included.
  virtual base::Result<std::int64_t> CountByNode(const base::ContextPtr& ctx,
                                                 std::string_view node_id) = 0;
  virtual base::Result<domain::NATRule> Get(const base::ContextPtr& ctx, std::string_view id) = 0;
  // Ordered by sort_order, then by name in byte order.
  virtual base::Result<std::vector<domain::NATRule>> List(const base::ContextPtr& ctx) = 0;
  // Fails, changing nothing, when another rule already holds the rule's binding.
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::NATRule& rule) = 0;
};

}  // namespace repository
