#include "storage/kvstore/nat_rule_repository.h"

#include <algorithm>

#include "base/strings.h"
#include "domain/values.h"
#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

constexpr std::string_view kReadMissing = "nat_rules bucket missing";
constexpr std::string_view kWriteMissing = "nat rule buckets missing";
constexpr std::string_view kIndexesMissing = "nat rule indexes missing";
constexpr std::string_view kNATRulesDecode = "decode nat rule";

// The NUL keeps the parts apart: "ab" with "c" and "a" with "bc" would both be "abc" without it.
// This holds as long as the parts contain no NUL themselves.
std::string joined(std::string_view a, std::string_view b) {
  std::string key(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

struct Indexes {
  engine::Bucket* by_node = nullptr;
  engine::Bucket* by_binding = nullptr;
  engine::Bucket* by_verification = nullptr;
  engine::Bucket* by_lifecycle = nullptr;
};

// Returns at the first index that is missing, so a caller that gets a value has all four pointers
// set.
base::Result<Indexes> requireIndexes(engine::Tx& tx) {
  Indexes i;
  ASSIGN_OR_RETURN(i.by_node, RequireIndex(tx, kNATRulesByNode, kIndexesMissing));
  ASSIGN_OR_RETURN(i.by_binding, RequireIndex(tx, kNATRulesByExtPort, kIndexesMissing));
  ASSIGN_OR_RETURN(i.by_verification,
                   RequireIndex(tx, kNATRulesByVerificationStatus, kIndexesMissing));
  ASSIGN_OR_RETURN(i.by_lifecycle, RequireIndex(tx, kNATRulesByLifecycleStatus, kIndexesMissing));
  return i;
}

// Removes every index entry of the rule as it was stored before this save.
base::Status removeEntries(const Indexes& idx, const domain::NATRule& old, std::string_view id) {
  // This key ends in the rule id, so no other rule shares the entry and it can be deleted
  // outright. The same goes for the two status entries below.
  RETURN_IF_ERROR(idx.by_node->Delete(natNodeIndexKey(old.NodeID, id)));
  // A binding key does not contain the rule id, so the entry may belong to another rule. It is
  // looked for only if the old version held its binding, and dropped only while it names this
  // rule.
  if (HoldsBinding(old)) {
    RETURN_IF_ERROR(DeleteIfNames(
        *idx.by_binding, natExternalIndexKey(old.ExternalIP, old.ExternalPort, old.Protocol), id));
  }
  RETURN_IF_ERROR(idx.by_verification->Delete(natStatusIndexKey(old.VerificationStatus, id)));
  return idx.by_lifecycle->Delete(natStatusIndexKey(old.LifecycleStatus, id));
}

}  // namespace

std::string natNodeIndexKey(std::string_view node_id, std::string_view rule_id) {
  return joined(node_id, rule_id);
}

// Port 443 with protocol "TCP" ends the key in "443", NUL, "tcp", so "TCP" and "tcp" collide as
// one binding.
std::string natExternalIndexKey(std::string_view ip, std::int64_t port, std::string_view protocol) {
  return joined(joined(base::AsciiLower(ip), std::to_string(port)), base::AsciiLower(protocol));
}

std::string natStatusIndexKey(std::string_view status, std::string_view id) {
  return joined(base::AsciiLower(status), id);
}

// Save applies this to the new version and removeEntries to the stored one. If the condition
// changes, entries written under the former condition may no longer be found for removal.
bool HoldsBinding(const domain::NATRule& rule) {
  return rule.Enabled && rule.LifecycleStatus != domain::kRuleArchived;
}

base::Result<std::int64_t> NATRuleRepository::CountByNode(const base::ContextPtr& ctx,
                                                          std::string_view node_id) {
  // Reads and decodes the rules of all nodes, so an error from List fails the count too. Disabled
  // rules are counted; archived ones are not.
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, List(ctx));
  return static_cast<std::int64_t>(
      std::count_if(rules.begin(), rules.end(), [&](const domain::NATRule& r) {
        return r.NodeID == node_id && r.LifecycleStatus != domain::kRuleArchived;
      }));
}

base::Result<domain::NATRule> NATRuleRepository::Get(const base::ContextPtr& ctx,
                                                     std::string_view id) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * rules, RequireBucket(tx, kNATRulesBucket, kReadMissing));
    ASSIGN_OR_RETURN(raw, GetCopy(*rules, id));
    return base::Ok();
  }));
  if (!raw.has_value()) return base::Fail(repository::ErrNotFound);
  return DecodeRecord<domain::NATRule>(*raw, kNATRulesDecode);
}

base::Result<std::vector<domain::NATRule>> NATRuleRepository::List(const base::ContextPtr& ctx) {
  std::vector<domain::NATRule> rules;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kNATRulesBucket, kReadMissing));
    ASSIGN_OR_RETURN(rules, DecodeValues<domain::NATRule>(*bucket, kNATRulesDecode));
    return base::Ok();
  }));
  std::stable_sort(rules.begin(), rules.end(),
                   [](const domain::NATRule& a, const domain::NATRule& b) {
                     if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
                     return a.Name < b.Name;
                   });
  return rules;
}

base::Status NATRuleRepository::Save(const base::ContextPtr& ctx, const domain::NATRule& rule) {
  if (rule.ID.empty()) return base::Fail("nat rule id is required");
  const std::string value = base::json::Encode(rule);
  const std::string& id = rule.ID;
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * rules, RequireBucket(tx, kNATRulesBucket, kWriteMissing));
    ASSIGN_OR_RETURN(Indexes idx, requireIndexes(tx));

    ASSIGN_OR_RETURN(std::optional<std::string> old_raw, GetCopy(*rules, id));
    if (old_raw.has_value()) {
      // The old index keys can be derived only from the decoded record, so one that does not
      // decode blocks the save.
      ASSIGN_OR_RETURN(domain::NATRule old,
                       DecodeRecord<domain::NATRule>(*old_raw, "decode existing nat rule"));
      // A failure here would leave entries of the old rule behind, so it fails the save.
      RETURN_IF_ERROR(WrapStatus("delete previous nat rule indexes", removeEntries(idx, old, id)));
    }

    const bool holds = HoldsBinding(rule);
    const std::string binding =
        natExternalIndexKey(rule.ExternalIP, rule.ExternalPort, rule.Protocol);
    // Only a rule that holds its binding is checked. A disabled rule may therefore be saved with a
    // binding that another rule owns, but enabling it fails until the owner is disabled, archived
    // or moved to another binding.
    if (holds) {
      ASSIGN_OR_RETURN(std::optional<std::string> holder, GetCopy(*idx.by_binding, binding));
      if (holder.has_value() && *holder != id) {
        return base::Fail("nat rule with external binding " + binding + " already exists");
      }
    }

    RETURN_IF_ERROR(WrapStatus("save nat rule", rules->Put(id, value)));
    RETURN_IF_ERROR(WrapStatus("save nat rule node index",
                               idx.by_node->Put(natNodeIndexKey(rule.NodeID, id), id)));
    // The old binding entry is already gone, so skipping this write is what frees the binding when
    // a rule is disabled or archived.
    if (holds)
      RETURN_IF_ERROR(WrapStatus("save nat rule ext index", idx.by_binding->Put(binding, id)));
    RETURN_IF_ERROR(
        WrapStatus("save nat rule verification index",
                   idx.by_verification->Put(natStatusIndexKey(rule.VerificationStatus, id), id)));
    return WrapStatus("save nat rule lifecycle index",
                      idx.by_lifecycle->Put(natStatusIndexKey(rule.LifecycleStatus, id), id));
  });
}

}  // namespace kvstore
