// The node list and node details of the API: the records in the store joined with what the
// agent reports live. A node the agent reports is shown from the live report, completed with
// the stored records of the same node id; a stored node the agent does not report is shown from
// the store alone; the system's own services are never shown. An unreachable agent hides no
// stored node. Read-only: the stored side of one answer is read in one read transaction, so a
// list is one consistent snapshot of the store. The list keeps the stored side it decoded last
// and uses it again while the store's version is unchanged (no write committed since), so
// concurrent and repeated lists decode the store once.
//
// The live side of a plain read is asked for every time. A read that revalidates what its
// client holds or pages through the list may take instead the listing another read completed
// less than the reuse window ago (a second by default), unless a write was committed to the
// store after that listing was asked for: what vpndeck changes on the host it records in the
// store, so its own changes always show at once, and a fresh store is never joined with an
// older listing. Otherwise the agent is asked again.
// Such a read of the list (RecentList) is given the very list kept from the last one while the
// store's version and the agent's listing are unchanged, joined and sorted once. Everything kept
// goes with ForgetKept.
// Every collaborator may be null and then contributes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/read_models.h"
#include "storage/repository/store.h"
#include "usecase/node/kept_list.h"
#include "usecase/node/live_merge.h"
#include "usecase/port/host.h"
#include "usecase/port/watch_views.h"

namespace usecase::node {

class QueryService {
 public:
  static constexpr std::chrono::seconds kDefaultLiveReuse{1};

  // `watch`, when given, adds the tunnel watch's view to the details. `live_reuse` is the reuse
  // window; 0 asks the agent on every read.
  QueryService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> node_host,
               std::shared_ptr<port::NATHost> nat_host, std::shared_ptr<const base::Clock> clock,
               std::shared_ptr<const port::WatchViews> watch = nullptr,
               std::chrono::nanoseconds live_reuse = kDefaultLiveReuse);

  // Whether a read asks the agent afresh, or may take a listing completed within the window.
  enum class LiveReuse { kNever, kRecent };

  // Live nodes and stored-only nodes, ordered by display name, then id, built anew with the
  // agent asked afresh. Store errors end the query; the agent's error only when the store holds
  // no node. `live`, when given, learns whether the agent's part is missing.
  base::Result<std::vector<domain::NodeOverview>> List(const base::ContextPtr& ctx,
                                                       port::LivePart* live = nullptr);
  // The same list for a read that revalidates or pages: its live side may be a recent listing,
  // and it is the list kept from the last such read while that was built from the same store
  // version and listing. Errors as List.
  base::Result<std::shared_ptr<const KeptList>> RecentList(const base::ContextPtr& ctx);
  // ErrNodeNotFound when the node is neither stored nor live, or is reserved. The
  // node's password is never part of the answer.
  base::Result<domain::NodeDetails> GetDetails(const base::ContextPtr& ctx,
                                               const std::string& node_id,
                                               port::LivePart* live = nullptr,
                                               LiveReuse reuse = LiveReuse::kNever);
  // Lets go of the stored side, the agent's listing and the list kept for the next reads, for a
  // process that has gone quiet: the next list decodes the store and asks the agent again.
  void ForgetKept();

  // The steps of List, each callable on its own so that their costs can be measured apart:
  // List is loadStoredAggregates, then loadLiveState, then buildList.
  struct LiveState {
    std::vector<domain::LiveNode> Nodes;  // reserved nodes dropped
    std::map<std::string, std::int64_t> NATCounts;
    bool operator==(const LiveState&) const = default;
  };
  using StoredAggregates = std::map<std::string, storedNodeAggregate>;
  // Every stored node that is not reserved, keyed by node id, from one read transaction;
  // decoded anew on every call.
  base::Result<StoredAggregates> loadStoredAggregates(const base::ContextPtr& ctx);
  // The agent's nodes and live NAT rule counts, asked for at once; empty without an agent.
  base::Result<LiveState> loadLiveState(const base::ContextPtr& ctx);
  // The rows of the list, ordered; `now` stamps what the live report observes.
  static std::vector<domain::NodeOverview> buildList(const StoredAggregates& stored,
                                                     const LiveState& live, const base::Time& now);

 private:
  // The stored side of a list and the store version it was read at.
  struct StoredSide {
    std::shared_ptr<const StoredAggregates> aggregates;
    std::uint64_t version = 0;
  };
  // The live side as one ask of the agent gave it: when the ask completed (the read time of
  // its live rows), the store's version when it began, and a number that changes only when the
  // content does.
  struct Listing {
    std::shared_ptr<const LiveState> state;
    base::Time completed_at;
    std::uint64_t store_version = 0;
    std::uint64_t number = 0;
  };

  static base::Result<StoredAggregates> readStoredAggregates(const base::ContextPtr& ctx,
                                                             repository::Tx& tx);
  // What loadStoredAggregates gives, shared: the last one decoded while the store's version
  // has not moved on.
  base::Result<StoredSide> storedAggregates(const base::ContextPtr& ctx);
  // The kept listing when `reuse` allows it, it completed within the window and the store is
  // still at the version it was asked at; otherwise the agent is asked, and the answer kept
  // (a failed ask drops the listing kept). `store_version` is the store's version now.
  base::Result<Listing> liveListing(const base::ContextPtr& ctx, LiveReuse reuse,
                                    std::uint64_t store_version);
  // The live side of a list of `stored`: nothing when the agent failed and something is stored;
  // the agent's error when nothing is.
  base::Result<std::optional<Listing>> liveSideOf(const base::ContextPtr& ctx,
                                                  const StoredSide& stored, LiveReuse reuse);
  // The rows of both sides; `live` learns what buildList cannot say.
  static std::vector<domain::NodeOverview> joined(const StoredAggregates& stored,
                                                  const std::optional<Listing>& listing,
                                                  port::LivePart* live);
  // An aggregate with an empty node id when the node is not stored; `version` learns the
  // store's version it was read at.
  base::Result<storedNodeAggregate> loadStoredAggregate(const base::ContextPtr& ctx,
                                                        const std::string& node_id,
                                                        std::uint64_t& version);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> node_host_;
  std::shared_ptr<port::NATHost> nat_host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const port::WatchViews> watch_;
  const std::chrono::nanoseconds live_reuse_;

  std::mutex stored_mu_;  // guards the two below
  std::shared_ptr<const StoredAggregates> stored_;
  std::uint64_t stored_version_ = 0;

  std::mutex listing_mu_;           // guards the two below
  std::optional<Listing> listing_;  // the one completed last
  std::uint64_t listings_ = 0;      // numbers given so far

  // Held while a list is looked up or built, so that reads arriving together build it once.
  std::mutex kept_mu_;
  std::shared_ptr<const KeptList> kept_;
};

}  // namespace usecase::node
