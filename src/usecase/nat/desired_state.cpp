/*
 * Works out which forwards the NAT table should hold and the text that expresses them.
 * BuildDesiredRender gets its rules from BuildDesiredRules, which loads the stored ones and either
 * merges them into the host's live rules or filters them alone. A null host selects the
 * stored-only path in both functions, so the same host must be used for rules and render.
 */
#include "usecase/nat/desired_state.h"

#include <utility>

#include "usecase/nat/live_rules.h"
#include "usecase/nat/render.h"

namespace usecase::nat {

base::Result<std::vector<domain::NATRule>> loadStoredRulesForDesiredState(
    const base::ContextPtr& ctx, repository::Store* store) {
  std::vector<domain::NATRule> stored;
  if (store == nullptr) return stored;
  RETURN_IF_ERROR(store->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(stored, tx.NATRules().List(ctx));
    return base::Ok();
  }));
  return stored;
}

base::Result<std::vector<domain::NATRule>> BuildDesiredRules(const base::ContextPtr& ctx,
                                                             repository::Store* store,
                                                             port::NATHost* host,
                                                             const base::Time& now) {
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> stored, loadStoredRulesForDesiredState(ctx, store));
  if (host != nullptr) {
    ASSIGN_OR_RETURN(std::vector<domain::LiveNATRule> live,
                     host->ListNATRules(ctx, "nat-desired-live"));
    // All stored rules go into the merge, archived ones included, whereas the path without a host
    // filters them itself.
    return mergeLiveRulesWithStoredPatches(liveRulesToDomain(live, now), stored);
  }
  std::vector<domain::NATRule> desired;
  for (domain::NATRule& rule : stored) {
    if (isRendered(rule)) desired.push_back(std::move(rule));
  }
  sortNATRules(desired);
  return desired;
}

base::Result<DesiredRender> BuildDesiredRender(const base::ContextPtr& ctx,
                                               repository::Store* store, port::NATHost* host,
                                               const base::Time& now) {
  DesiredRender out;
  ASSIGN_OR_RETURN(out.Rules, BuildDesiredRules(ctx, store, host, now));
  if (host == nullptr) {
    out.Render = RenderRules(out.Rules);
    return out;
  }
  // This is a second host call after the rule listing, so the two answers are separate readings of
  // the table. If it fails, the rules already built are dropped and only the error is returned.
  ASSIGN_OR_RETURN(domain::NATTableState state, host->GetNATState(ctx, "nat-desired-render"));
  out.Render = RenderRulesWithLiveBase(state.LiveRender, out.Rules);
  return out;
}

}  // namespace usecase::nat
