#include "usecase/nat/query_service.h"

#include <utility>

#include "base/concurrently.h"
#include "base/strings.h"
#include "domain/values.h"
#include "usecase/nat/desired_state.h"
#include "usecase/nat/errors.h"
#include "usecase/nat/line_diff.h"
#include "usecase/nat/live_form.h"
#include "usecase/nat/live_rules.h"
#include "usecase/nat/render.h"
#include "usecase/node/subnet_owners.h"

namespace usecase::nat {

const base::json::Fields<PreviewResult>& PreviewResult::JsonFields() {
  using base::json::F;
  using P = PreviewResult;
  static const base::json::Fields<P> f = {
      F("live_render", &P::LiveRender),
      F("desired_render", &P::DesiredRender),
      F("diff_render", &P::DiffRender),
      F("last_applied_render", &P::LastAppliedRender),
      F("latest_backup_path", &P::LatestBackupPath, base::json::Presence::kOmitEmpty),
      F("live_rules_count", &P::LiveRulesCount),
      F("desired_rules_count", &P::DesiredRulesCount),
      F("changed", &P::Changed),
      F("warnings", &P::Warnings, base::json::Presence::kOmitEmpty),
  };
  return f;
}

QueryService::QueryService(std::shared_ptr<repository::Store> store,
                           std::shared_ptr<port::NATHost> nat_host,
                           std::shared_ptr<port::NodeHost> node_host,
                           std::shared_ptr<const base::Clock> clock,
                           std::shared_ptr<safeguard::ForwardGuard> guard)
    : store_(std::move(store)),
      nat_host_(std::move(nat_host)),
      node_host_(std::move(node_host)),
      clock_(std::move(clock)),
      guard_(std::move(guard)) {}

base::Result<std::vector<domain::NATRule>> QueryService::listStoredRules(
    const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> all,
                   loadStoredRulesForDesiredState(ctx, store_.get()));
  std::vector<domain::NATRule> kept;
  kept.reserve(all.size());
  for (domain::NATRule& r : all) {
    // Only archived rules are dropped. Disabled ones stay, so they still appear in the list
    // although they are not rendered.
    if (r.LifecycleStatus != domain::kRuleArchived) kept.push_back(std::move(r));
  }
  sortNATRules(kept);
  return kept;
}

base::Result<std::vector<domain::NATRule>> QueryService::listLiveRules(
    const base::ContextPtr& ctx, const base::Time& now) {
  using Nodes = base::Result<std::vector<domain::LiveNode>>;
  auto [rules, listed] = base::Concurrently(
      [&] { return nat_host_->ListNATRules(ctx, "nat-live-list"); },
      [&]() -> Nodes {
        if (!node_host_) return std::vector<domain::LiveNode>{};
        return node_host_->ListNodes(ctx, "nat-live-nodes");
      });
  ASSIGN_OR_RETURN(std::vector<domain::LiveNATRule> live, std::move(rules));
  // Without the node list the live rules simply have no node.
  std::vector<domain::LiveNode> nodes;
  if (listed) nodes = std::move(listed).value();
  return liveRulesWithNodes(live, node::SubnetOwners(nodes), now);
}

base::Result<std::vector<domain::NATRule>> QueryService::List(const base::ContextPtr& ctx,
                                                             port::LivePart* live_part) {
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> stored, listStoredRules(ctx));
  if (!nat_host_) return stored;
  const base::Time now = clock_->Now();
  auto live = listLiveRules(ctx, now);
  if (!live) {
    if (live_part != nullptr) live_part->missing = true;
    return stored;
  }
  if (live_part != nullptr && !live->empty()) live_part->stamped_at = now;
  return mergeStoredAndLiveRules(stored, *live);
}

// While the host is failing, the id of a live-only rule ends in ErrRuleNotFound. `live_part` then
// tells the caller that the rule may exist all the same.
base::Result<domain::NATRule> QueryService::Get(const base::ContextPtr& ctx,
                                                const std::string& id,
                                                port::LivePart* live_part) {
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, List(ctx, live_part));
  for (domain::NATRule& r : rules) {
    if (r.ID == id) return std::move(r);
  }
  return base::Fail(ErrRuleNotFound);
}

base::Result<std::vector<domain::NATBackup>> QueryService::Backups(const base::ContextPtr& ctx) {
  if (!nat_host_) return std::vector<domain::NATBackup>{};
  return nat_host_->ListNATBackups(ctx, "nat-backups");
}

base::Result<PreviewResult> QueryService::Preview(const base::ContextPtr& ctx) {
  PreviewResult p;
  using State = base::Result<domain::NATTableState>;
  auto [built, table] = base::Concurrently(
      [&] { return BuildDesiredRules(ctx, store_.get(), nat_host_.get(), clock_->Now()); },
      [&]() -> State {
        if (!nat_host_) return domain::NATTableState{};
        return nat_host_->GetNATState(ctx, "nat-preview");
      });
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> desired, std::move(built));
  p.DesiredRulesCount = static_cast<std::int64_t>(desired.size());
  if (nat_host_) {
    ASSIGN_OR_RETURN(domain::NATTableState state, std::move(table));
    p.DesiredRender = RenderRulesWithLiveBase(state.LiveRender, desired);
    p.LiveRender = std::move(state.LiveRender);
    p.LastAppliedRender = std::move(state.LastAppliedRender);
    p.LatestBackupPath = std::move(state.LatestBackupPath);
    p.LiveRulesCount = countRenderedRules(p.LiveRender);
    p.DiffRender = DiffRender(liveRenderInRenderForm(p.LiveRender), p.DesiredRender);
  } else {
    p.DesiredRender = RenderRules(desired);
    p.DiffRender = DiffRender("", p.DesiredRender);
  }
  p.Changed = base::TrimSpace(p.DiffRender) != "# no changes";
  if (guard_) p.Warnings = guard_->Warnings(ctx, desired);
  return p;
}

}  // namespace usecase::nat
