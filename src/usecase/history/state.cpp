#include "usecase/history/state.h"

#include "base/json.h"
#include "usecase/system/snapshot.h"

namespace usecase::history {
namespace {

constexpr std::string_view kNodePrefix = "n:";
constexpr std::string_view kRulePrefix = "r:";
constexpr std::string_view kPolicyKey = "p";

// The values of the keys under `prefix`, in key order, as one JSON list.
void writeList(base::json::Writer& w, const repository::HistoryState& state,
               std::string_view prefix) {
  w.BeginArray();
  for (auto it = state.lower_bound(prefix); it != state.end() && it->first.starts_with(prefix);
       ++it) {
    w.Raw(it->second);
  }
  w.EndArray();
}

}  // namespace

repository::HistoryState StateOf(const recovery::ConfigDocument& doc) {
  repository::HistoryState state;
  for (const auto& node : doc.nodes) {
    state.emplace(std::string(kNodePrefix) + node.node.ID, base::json::Encode(node));
  }
  for (const auto& rule : doc.nat_rules) {
    state.emplace(std::string(kRulePrefix) + rule.ID, base::json::Encode(rule));
  }
  state.emplace(std::string(kPolicyKey), base::json::Encode(doc.network_access_policy));
  return state;
}

base::Result<std::string> DocumentText(const domain::ConfigHistoryEntry& entry,
                                       const repository::HistoryState& state) {
  auto policy = state.find(kPolicyKey);
  if (policy == state.end())
    return base::Fail("history entry " + entry.ID + " has no policy record");
  // The key order and encoding of encodeSnapshotDocument, with the records as they were kept.
  base::json::Writer w;
  w.BeginObject();
  w.Key("installation_id");
  w.String(entry.InstallationID);
  w.Key("revision");
  w.String(entry.Revision);
  w.Key("created_at");
  base::json::Codec<base::Time>::Write(w, entry.CreatedAt);
  w.Key("version");
  w.String(system::kSnapshotVersion);
  w.Key("network_access_policy");
  w.Raw(policy->second);
  w.Key("nodes");
  writeList(w, state, kNodePrefix);
  w.Key("nat_rules");
  writeList(w, state, kRulePrefix);
  w.Key("meta");
  w.BeginObject();
  w.Key("reason");
  w.String(entry.Reason);
  w.EndObject();
  w.EndObject();
  std::string text = w.Take();
  if (system::snapshotHash(text) != entry.Hash) {
    return base::Fail("history entry " + entry.ID + " does not match its hash");
  }
  return text;
}

}  // namespace usecase::history
