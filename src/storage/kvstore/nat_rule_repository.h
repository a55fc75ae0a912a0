// Port forwards in bucket "nat_rules", keyed by rule id, with four indexes inside "idx": by node
// (natNodeIndexKey), by external binding (natExternalIndexKey; only rules that hold their
// binding), and by verification and lifecycle status (natStatusIndexKey). Every index value is
// the rule id. Save keeps the indexes exact and the bindings unique in one write transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/nat_rule_repository.h"

namespace kvstore {

// node id + NUL + rule id.
std::string natNodeIndexKey(std::string_view node_id, std::string_view rule_id);
// lower-case address + NUL + decimal port + NUL + lower-case protocol.
std::string natExternalIndexKey(std::string_view ip, std::int64_t port, std::string_view protocol);
// lower-case status + NUL + rule id.
std::string natStatusIndexKey(std::string_view status, std::string_view id);
// Enabled and not archived (compared exactly): such a rule owns its external binding.
bool HoldsBinding(const domain::NATRule& rule);

class NATRuleRepository final : public repository::NATRuleRepository {
 public:
  explicit NATRuleRepository(TxScope scope) : scope_(scope) {}

  base::Result<std::int64_t> CountByNode(const base::ContextPtr& ctx,
                                         std::string_view node_id) override;
  base::Result<domain::NATRule> Get(const base::ContextPtr& ctx, std::string_view id) override;
  base::Result<std::vector<domain::NATRule>> List(const base::ContextPtr& ctx) override;
  // Fails with "nat rule with external binding <key> already exists" (the raw index key, zero
  // bytes included) when another rule holds the binding; the store is left as it was.
  base::Status Save(const base::ContextPtr& ctx, const domain::NATRule& rule) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
