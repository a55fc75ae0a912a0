// The read side of port forwarding: the forward list (stored rules joined with the host's live
// rules), one forward by id, the host's NAT backups, and the preview that sets the live table,
// the desired render and their line diff side by side before an apply. The stored side of an
// answer is read in one read transaction; the host is asked after it has ended. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/host_records.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/nat_rule.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"
#include "usecase/safeguard/forward_guard.h"

namespace usecase::nat {

struct PreviewResult {
  std::string LiveRender;         // the host's live table as it reported it; "" without a host
  std::string DesiredRender;      // desired_state.h
  std::string DiffRender;         // line_diff.h: the live table against the desired render
  std::string LastAppliedRender;  // "" without a host
  std::string LatestBackupPath;   // omitted when empty
  std::int64_t LiveRulesCount = 0;
  std::int64_t DesiredRulesCount = 0;
  bool Changed = false;  // false exactly when the diff is "# no changes"
  // Forwards of the desired table that would cut the operator off (forward_guard.h); left out
  // when there are none.
  std::vector<std::string> Warnings;
  static const base::json::Fields<PreviewResult>& JsonFields();
};

class QueryService {
 public:
  // Either host may be null: without the NAT host only stored rules are known; without the
  // node host live rules get no node.
  // `guard` (may be null) gives the preview's warnings.
  QueryService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NATHost> nat_host,
               std::shared_ptr<port::NodeHost> node_host, std::shared_ptr<const base::Clock> clock,
               std::shared_ptr<safeguard::ForwardGuard> guard = nullptr);

  // Stored rules that are not archived, joined with the live rules (live_rules.h), sorted. A
  // store error is returned; when the host cannot list its rules, the stored rules alone, and
  // `live`, when given, learns that the agent's part is missing.
  base::Result<std::vector<domain::NATRule>> List(const base::ContextPtr& ctx,
                                                  port::LivePart* live = nullptr);
  // The listed rule with this id (a live rule by its synthetic id); ErrRuleNotFound.
  base::Result<domain::NATRule> Get(const base::ContextPtr& ctx, const std::string& id,
                                    port::LivePart* live = nullptr);
  // The host's backups, newest first; none without a host. Host errors are returned.
  base::Result<std::vector<domain::NATBackup>> Backups(const base::ContextPtr& ctx);
  // Store and host errors are returned. The host's table is read once ("nat-preview"), at the
  // same time as its live rules, and serves
  // both as the desired render's base and as the live side of the diff, which is compared in the
  // render's own form (live_form.h): a table exactly as desired previews as "# no changes".
  base::Result<PreviewResult> Preview(const base::ContextPtr& ctx);

 private:
  base::Result<std::vector<domain::NATRule>> listStoredRules(const base::ContextPtr& ctx);
  base::Result<std::vector<domain::NATRule>> listLiveRules(const base::ContextPtr& ctx,
                                                           const base::Time& now);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NATHost> nat_host_;
  std::shared_ptr<port::NodeHost> node_host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<safeguard::ForwardGuard> guard_;
};

}  // namespace usecase::nat
