// Start, stop and restart of a node's tunnel. Each records the operator's wish at once on the
// node's service (desired state, start at boot) and runtime state, and queues a job that the
// dispatcher carries out, all in one store transaction: an action that fails writes nothing. A
// stop is what the node queries show as the administrator's stop until the node is started
// again. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"

namespace usecase::node {

class ActionService {
 public:
  // `notices` (may be null) hears of every job queued.
  ActionService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
                std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // Each returns the queued job; ErrNodeNotFound when the node or its service record is
  // missing, or a store error.
  base::Result<domain::Job> Start(const base::ContextPtr& ctx, const std::string& node_id);
  base::Result<domain::Job> Stop(const base::ContextPtr& ctx, const std::string& node_id);
  base::Result<domain::Job> Restart(const base::ContextPtr& ctx, const std::string& node_id);

  // One action on many nodes at once (at most kMaxBulkNodes ids; an id given twice counts once):
  // for each known node what Start, Stop or Restart would write, all in one store transaction,
  // each audit entry saying it came from a bulk action. Ids of nodes that are not stored, or
  // have no service record, are reported and the others still go. A store error writes nothing.
  static constexpr size_t kMaxBulkNodes = 1000;
  struct BulkResult {
    std::vector<domain::Job> jobs;       // one per known node, in the order given
    std::vector<std::string> not_found;  // in the order given
  };
  base::Result<BulkResult> Bulk(const base::ContextPtr& ctx, std::string_view job_type,
                                const std::vector<std::string>& node_ids);

 private:
  base::Result<domain::Job> enqueueNodeAction(const base::ContextPtr& ctx,
                                              const std::string& node_id,
                                              std::string_view job_type);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

}  // namespace usecase::node
