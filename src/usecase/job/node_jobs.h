// Jobs of target type "node": read the node's records, render the unit and monitor texts, send
// the one host command the job type calls for, and afterwards write what the host reported into
// the node's runtime state, or remove the node's records after a deletion. Execute reads in one
// read transaction of its own and never holds a transaction across the host call; the marking
// and cleanup functions work inside the transaction in which the dispatcher records the job's
// outcome. Used by the dispatcher's one thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::job {

class NodeJobs {
 public:
  NodeJobs(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> host,
           std::shared_ptr<const base::Clock> clock);

  // The host's answer, or the job's failure: a missing node or service record, a value that is
  // no single word of the unit, "unsupported job type: <type>", or the host's error (with the
  // node's password blanked out should the host echo it).
  base::Result<domain::NodeUnitStatus> executeNodeJob(const base::ContextPtr& ctx,
                                                          const domain::Job& job);

  // The host's verdict into the node's runtime state (a record is made when there is none).
  base::Status markRuntimeSuccess(const base::ContextPtr& ctx, repository::Tx& tx,
                                  const std::string& node_id, const std::string& job_type,
                                  const domain::NodeUnitStatus& result);
  // "error" / "agent_apply_failed" with the cause's text; nothing for a node that is gone.
  base::Status markRuntimeFailure(const base::ContextPtr& ctx, repository::Tx& tx,
                                  const std::string& node_id, const base::Error& cause);
  // Removes the node with its companions.
  base::Status cleanupDeletedNode(const base::ContextPtr& ctx, repository::Tx& tx,
                                  const std::string& node_id);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> host_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::job
