// The node list and node details of the API: the records in the store joined with what the
// agent reports live. A node the agent reports is shown from the live report, completed with
// the stored records of the same node id; a stored node the agent does not report is shown from
// the store alone; the system's own services are never shown. An unreachable agent hides no
// stored node. Read-only: the stored side of one answer is read in one read transaction, so a
// list is one consistent snapshot of the store. The list keeps the stored side it decoded last
// and uses it again while the store's version is unchanged (no write committed since), so
// concurrent and repeated lists decode the store once, until ForgetKept; the live side is asked
// for every time.
// Every collaborator may be null and then contributes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/read_models.h"
#include "storage/repository/store.h"
#include "usecase/node/live_merge.h"
#include "usecase/port/host.h"
#include "usecase/port/watch_views.h"

namespace usecase::node {

class QueryService {
 public:
  // `watch`, when given, adds the tunnel watch's view to the details.
  QueryService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> node_host,
               std::shared_ptr<port::NATHost> nat_host, std::shared_ptr<const base::Clock> clock,
               std::shared_ptr<const port::WatchViews> watch = nullptr);

  // Live nodes and stored-only nodes, ordered by display name, then id. Store errors end the
  // query; the agent's error only when the store holds no node. `live`, when given, learns
  // whether the agent's part is missing.
  base::Result<std::vector<domain::NodeOverview>> List(const base::ContextPtr& ctx,
                                                       port::LivePart* live = nullptr);
  // ErrNodeNotFound when the node is neither stored nor live, or is reserved. The
  // node's password is never part of the answer.
  base::Result<domain::NodeDetails> GetDetails(const base::ContextPtr& ctx,
                                               const std::string& node_id,
                                               port::LivePart* live = nullptr);
  // Lets go of the stored side kept for the next list, for a process that has gone quiet: the
  // next list decodes the store again.
  void ForgetKept();

  // The steps of List, each callable on its own so that their costs can be measured apart:
  // List is loadStoredAggregates, then loadLiveState, then buildList.
  struct LiveState {
    std::vector<domain::LiveNode> Nodes;  // reserved nodes dropped
    std::map<std::string, std::int64_t> NATCounts;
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
  static base::Result<StoredAggregates> readStoredAggregates(const base::ContextPtr& ctx,
                                                             repository::Tx& tx);
  // What loadStoredAggregates gives, shared: the last one decoded while the store's version
  // has not moved on.
  base::Result<std::shared_ptr<const StoredAggregates>> storedAggregates(
      const base::ContextPtr& ctx);
  // An aggregate with an empty node id when the node is not stored.
  base::Result<storedNodeAggregate> loadStoredAggregate(const base::ContextPtr& ctx,
                                                        const std::string& node_id);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> node_host_;
  std::shared_ptr<port::NATHost> nat_host_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const port::WatchViews> watch_;

  std::mutex stored_mu_;  // guards the two below
  std::shared_ptr<const StoredAggregates> stored_;
  std::uint64_t stored_version_ = 0;
};

}  // namespace usecase::node
