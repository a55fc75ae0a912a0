#include "usecase/node/query_service.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

#include "base/concurrently.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/node/errors.h"

namespace usecase::node {
namespace {

using repository::Tx;

}  // namespace

QueryService::QueryService(std::shared_ptr<repository::Store> store,
                           std::shared_ptr<port::NodeHost> node_host,
                           std::shared_ptr<port::NATHost> nat_host,
                           std::shared_ptr<const base::Clock> clock,
                           std::shared_ptr<const port::WatchViews> watch,
                           std::chrono::nanoseconds live_reuse)
    : store_(std::move(store)),
      node_host_(std::move(node_host)),
      nat_host_(std::move(nat_host)),
      clock_(std::move(clock)),
      watch_(std::move(watch)),
      live_reuse_(live_reuse) {}

base::Result<std::vector<domain::NodeOverview>> QueryService::List(const base::ContextPtr& ctx,
                                                                   port::LivePart* live_part) {
  ASSIGN_OR_RETURN(StoredSide stored, storedAggregates(ctx));
  ASSIGN_OR_RETURN(std::optional<Listing> listing, liveSideOf(ctx, stored, LiveReuse::kNever));
  return joined(*stored.aggregates, listing, live_part);
}

base::Result<std::shared_ptr<const KeptList>> QueryService::RecentList(
    const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(StoredSide stored, storedAggregates(ctx));
  ASSIGN_OR_RETURN(std::optional<Listing> listing, liveSideOf(ctx, stored, LiveReuse::kRecent));
  const KeptList::Source source{.store_version = stored.version,
                                .listing = listing ? listing->number : 0};
  std::lock_guard lock(kept_mu_);
  if (kept_ && kept_->From() == source) return kept_;
  port::LivePart live;
  std::vector<domain::NodeOverview> rows = joined(*stored.aggregates, listing, &live);
  kept_ = std::make_shared<const KeptList>(source, std::move(rows), live);
  return kept_;
}

std::vector<domain::NodeOverview> QueryService::joined(const StoredAggregates& stored,
                                                       const std::optional<Listing>& listing,
                                                       port::LivePart* live_part) {
  if (!listing) {
    if (live_part != nullptr) live_part->missing = true;
    return buildList(stored, LiveState{}, base::Time());
  }
  if (live_part != nullptr && !listing->state->Nodes.empty()) {
    live_part->stamped_at = listing->completed_at;
  }
  return buildList(stored, *listing->state, listing->completed_at);
}

std::vector<domain::NodeOverview> QueryService::buildList(const StoredAggregates& stored,
                                                          const LiveState& live,
                                                          const base::Time& now) {
  std::vector<domain::NodeOverview> rows;
  // This is an upper bound, since a node on both sides gives one row: 3 live and 4 stored nodes
  // with 2 in common reserve 7 and fill 5.
  rows.reserve(live.Nodes.size() + stored.size());
  // The live nodes in id order, paired with the stored ones in one walk of the id-ordered store
  // side: looking each one up would jump about a large map once per level.
  std::vector<std::uint32_t> by_id(live.Nodes.size());
  std::iota(by_id.begin(), by_id.end(), 0u);
  // Positions are sorted instead of nodes, so stored_of can be indexed by a node's place in
  // live.Nodes. The walk below needs this order to match that of the stored ids.
  std::sort(by_id.begin(), by_id.end(), [&](std::uint32_t a, std::uint32_t b) {
    return live.Nodes[a].NodeID < live.Nodes[b].NodeID;
  });
  std::vector<const storedNodeAggregate*> stored_of(live.Nodes.size(), nullptr);
  auto next = stored.begin();
  bool next_is_live = false;  // a live node has `next`'s id: it is not a stored-only row
  // Leaves the current stored entry behind, writing a row for it only if no live node had its id.
  auto pass = [&] {
    if (!next_is_live) rows.push_back(buildNodeOverview(next->second));
    ++next;
    next_is_live = false;
  };
  // With stored a, b, c and live b, d: a gets a stored row, b is paired, then d passes b without a
  // row and c with one. A paired entry is not passed at once, so a second live node with the same
  // id would find it too.
  for (std::uint32_t i : by_id) {
    const std::string& id = live.Nodes[i].NodeID;
    while (next != stored.end() && next->first < id) pass();
    if (next != stored.end() && next->first == id) {
      stored_of[i] = &next->second;
      next_is_live = true;
    }
  }
  while (next != stored.end()) pass();

  // Its empty node id makes Present() false, which the row builder takes as nothing stored.
  const storedNodeAggregate none;
  for (std::uint32_t i = 0; i < live.Nodes.size(); ++i) {
    const domain::LiveNode& l = live.Nodes[i];
    auto count = live.NATCounts.find(l.NodeID);
    rows.push_back(buildLiveNodeOverview(l, stored_of[i] ? *stored_of[i] : none,
                                         count == live.NATCounts.end() ? 0 : count->second, now));
  }
  // Sorting positions and moving each row once costs far less than moving rows while sorting.
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    // The id breaks ties between equal display names, so rows that share a name keep a fixed
    // order.
    return std::tie(rows[a].DisplayName, rows[a].ID) < std::tie(rows[b].DisplayName, rows[b].ID);
  });
  std::vector<domain::NodeOverview> sorted;
  sorted.reserve(rows.size());
  // Rows may be moved from only now, because the comparison above reads their names and ids.
  for (std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

base::Result<domain::NodeDetails> QueryService::GetDetails(const base::ContextPtr& ctx,
                                                           const std::string& node_id,
                                                           port::LivePart* live_part,
                                                           LiveReuse reuse) {
  if (isReservedManagedNode(node_id, "")) return base::Fail(ErrNodeNotFound);
  std::uint64_t version = 0;
  ASSIGN_OR_RETURN(storedNodeAggregate stored, loadStoredAggregate(ctx, node_id, version));

  const domain::LiveNode* found = nullptr;
  std::optional<Listing> listing;
  if (auto r = liveListing(ctx, reuse, version); r) {
    listing = std::move(r).value();
    for (const domain::LiveNode& l : listing->state->Nodes) {
      if (l.NodeID == node_id) {
        found = &l;
        break;
      }
    }
  } else if (!stored.Present()) {
    return base::Fail(r.error());
  } else if (live_part != nullptr) {
    live_part->missing = true;
  }

  domain::NodeDetails details;
  if (found != nullptr) {
    const auto& counts = listing->state->NATCounts;
    auto count = counts.find(node_id);
    if (live_part != nullptr) live_part->stamped_at = listing->completed_at;
    details = buildLiveNodeDetails(*found, stored, count == counts.end() ? 0 : count->second,
                                   listing->completed_at);
  } else if (stored.Present()) {
    details = buildNodeDetails(std::move(stored));
  } else {
    return base::Fail(ErrNodeNotFound);
  }
  // The tunnel password is a secret: it goes to the agent, never into an answer.
  details.Node.Password.clear();
  if (watch_) details.Watch = watch_->ViewOf(details);
  return details;
}

void QueryService::ForgetKept() {
  // Released outside the locks: the last owner frees thousands of records.
  std::shared_ptr<const StoredAggregates> stored;
  std::optional<Listing> listing;
  std::shared_ptr<const KeptList> kept;
  {
    std::lock_guard lock(stored_mu_);
    stored.swap(stored_);
    stored_version_ = 0;
  }
  {
    std::lock_guard lock(listing_mu_);
    listing.swap(listing_);
  }
  std::lock_guard lock(kept_mu_);
  kept.swap(kept_);
}

base::Result<QueryService::StoredAggregates> QueryService::loadStoredAggregates(
    const base::ContextPtr& ctx) {
  // This path reads the store on each call and neither uses nor updates the kept snapshot.
  StoredAggregates out;
  if (!store_) return out;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(out, readStoredAggregates(ctx, tx));
    return base::Ok();
  }));
  return out;
}

base::Result<QueryService::StoredSide> QueryService::storedAggregates(const base::ContextPtr& ctx) {
  StoredSide out;
  if (!store_) {
    out.aggregates = std::make_shared<const StoredAggregates>();
    return out;
  }
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    out.version = tx.Version();
    {
      std::lock_guard<std::mutex> lock(stored_mu_);
      if (stored_ && stored_version_ == out.version) {
        out.aggregates = stored_;
        return base::Ok();
      }
    }
    ASSIGN_OR_RETURN(StoredAggregates read, readStoredAggregates(ctx, tx));
    out.aggregates = std::make_shared<const StoredAggregates>(std::move(read));
    std::lock_guard<std::mutex> lock(stored_mu_);
    // A list that read an older snapshot than the one kept leaves the newer one in place.
    if (!stored_ || out.version > stored_version_) {
      stored_ = out.aggregates;
      stored_version_ = out.version;
    }
    return base::Ok();
  }));
  return out;
}

base::Result<QueryService::StoredAggregates> QueryService::readStoredAggregates(
    const base::ContextPtr& ctx, Tx& tx) {
  StoredAggregates out;
  // One pass over each kind of record instead of five lookups per node.
  ASSIGN_OR_RETURN(std::vector<domain::NodeAggregate> nodes, tx.NodeAggregates().List(ctx));
  // One list of the stored rules counts them for every node, as CountByNode would one by one.
  ASSIGN_OR_RETURN(std::vector<domain::NATRule> rules, tx.NATRules().List(ctx));
  std::map<std::string, std::int64_t, std::less<>> counts;
  for (const domain::NATRule& r : rules) {
    // Archived rules do not count towards a node's number.
    if (r.LifecycleStatus != domain::kRuleArchived) ++counts[r.NodeID];
  }
  for (domain::NodeAggregate& a : nodes) {
    if (isReservedManagedNode(a.ID(), "")) continue;
    auto count = counts.find(a.ID());
    // The id is copied out first, because `a` is moved into the same emplace call and could not be
    // relied on for its key.
    std::string id = a.ID();
    out.emplace(std::move(id),
                storedNodeAggregate{.Aggregate = std::move(a),
                                    .NATRulesCount = count == counts.end() ? 0 : count->second});
  }
  return out;
}

base::Result<storedNodeAggregate> QueryService::loadStoredAggregate(const base::ContextPtr& ctx,
                                                                    const std::string& node_id,
                                                                    std::uint64_t& version) {
  storedNodeAggregate a;
  if (!store_) return a;
  RETURN_IF_ERROR(store_->View(ctx, [&](Tx& tx) -> base::Status {
    a = storedNodeAggregate{};
    version = tx.Version();
    auto node = tx.NodeAggregates().Load(ctx, node_id);
    if (!node) {
      if (base::Is(node.error(), repository::ErrNotFound)) return base::Ok();
      return base::Fail(node.error());
    }
    a.Aggregate = std::move(node).value();
    ASSIGN_OR_RETURN(a.NATRulesCount, tx.NATRules().CountByNode(ctx, node_id));
    return base::Ok();
  }));
  return a;
}

base::Result<QueryService::LiveState> QueryService::loadLiveState(const base::ContextPtr& ctx) {
  LiveState live;
  // Having no host is an empty live state and not a failure, so stored nodes are shown without
  // live_part being marked.
  if (!node_host_) return live;
  using Rules = base::Result<std::vector<domain::LiveNATRule>>;
  // The two host calls run side by side, and their results are judged separately: a failed node
  // list fails the whole load, a failed rule list does not.
  auto [listed, rules] = base::Concurrently(
      [&] { return node_host_->ListNodes(ctx, "node-live-list"); },
      [&]() -> Rules {
        // A missing NAT host is treated like a failed call and leaves the counts empty.
        if (!nat_host_) return base::Fail(base::Error("no NAT host"));
        return nat_host_->ListNATRules(ctx, "node-live-nat-count");
      });
  ASSIGN_OR_RETURN(std::vector<domain::LiveNode> nodes, std::move(listed));
  // Reserved units are removed before the counting, so no rule is credited to them.
  std::erase_if(nodes, [](const domain::LiveNode& n) {
    return isReservedManagedNode(n.NodeID, n.UnitName);
  });
  live.Nodes = std::move(nodes);
  // Without the live rules only the counts are lost, so that failure is not reported.
  if (rules) {
    // The counting reads live.Nodes, so the filtered list has to be in place by now.
    live.NATCounts = countLiveNATRulesByNode(*rules, live.Nodes);
  }
  return live;
}

base::Result<QueryService::Listing> QueryService::liveListing(const base::ContextPtr& ctx,
                                                              LiveReuse reuse,
                                                              std::uint64_t store_version) {
  std::shared_ptr<const LiveState> last;
  {
    std::lock_guard lock(listing_mu_);
    if (listing_) {
      const base::Time now = clock_->Now();
      // A clock set back makes the listing look newer than it is: it is asked for again.
      if (reuse == LiveReuse::kRecent && listing_->store_version == store_version &&
          now >= listing_->completed_at && now.Sub(listing_->completed_at) < live_reuse_) {
        return *listing_;
      }
      last = listing_->state;
    }
  }
  auto asked = loadLiveState(ctx);
  const base::Time completed = clock_->Now();
  if (!asked) {
    std::lock_guard lock(listing_mu_);
    listing_.reset();
    return base::Fail(asked.error());
  }
  // Compared outside the lock: at thousands of nodes it takes a moment.
  const bool unchanged = last && *last == *asked;
  std::lock_guard lock(listing_mu_);
  if (unchanged && listing_ && listing_->state == last) {
    listing_->completed_at = completed;
    listing_->store_version = store_version;
  } else {
    listing_ = Listing{.state = std::make_shared<const LiveState>(std::move(asked).value()),
                       .completed_at = completed,
                       .store_version = store_version,
                       .number = ++listings_};
  }
  return *listing_;
}

base::Result<std::optional<QueryService::Listing>> QueryService::liveSideOf(
    const base::ContextPtr& ctx, const StoredSide& stored, LiveReuse reuse) {
  auto listing = liveListing(ctx, reuse, stored.version);
  if (listing) return std::optional<Listing>(std::move(listing).value());
  if (stored.aggregates->empty()) return base::Fail(listing.error());
  return std::optional<Listing>();
}

}  // namespace usecase::node
