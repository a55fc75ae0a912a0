// Start, stop and restart of a node's tunnel. Each records the operator's wish at once on the
// node's service (desired state, start at boot) and runtime state, and queues a job that the
// dispatcher carries out, all in one store transaction: an action that fails writes nothing. A
// stop is what the node queries show as the administrator's stop until the node is started
// again. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

 private:
  base::Result<domain::Job> enqueueNodeAction(const base::ContextPtr& ctx,
                                              const std::string& node_id,
                                              std::string_view job_type);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

}  // namespace usecase::node
