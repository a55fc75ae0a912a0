// The node commands: create, change, archive and delete a node as desired state. Each command
// writes the node's records, one "pending" job and one "accepted" audit entry in one store
// transaction, and never calls the agent; the dispatcher carries the job out later. Validation
// (validation.h) happens before the transaction; the version check and the reads the command
// decides on happen inside it, so a stale version is refused even against a change that lands
// at the same moment. A command that fails writes nothing. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/job.h"
#include "domain/node_aggregate.h"
#include "storage/repository/store.h"
#include "usecase/node/inputs.h"
#include "usecase/port/change_notices.h"

namespace usecase::node {

class CommandService {
 public:
  // `notices` (may be null) hears of every change stored: a snapshot and a queued job.
  CommandService(std::shared_ptr<repository::Store> store,
                 std::shared_ptr<const base::Clock> clock,
                 std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // Errors: "code, display_name and host are required", a field's check (validation.h),
  // ErrAlreadyExists, or a store error.
  base::Result<domain::Job> Create(const base::ContextPtr& ctx, const CreateInput& in);
  // `node_id` is the node's current id; a changed code may rename the node (new id, unit name
  // and companion records, NAT rules re-pointed). Errors: ErrNodeNotFound, ErrVersionMismatch,
  // "code is required", a field's check, ErrAlreadyExists, a store error.
  base::Result<domain::Job> Update(const base::ContextPtr& ctx, const std::string& node_id,
                                   const UpdateInput& in);
  // Marks the node archived at once; its service, route and monitor policy stay. Errors:
  // ErrInvalidMode, ErrNodeNotFound, ErrVersionMismatch, a store error.
  base::Result<domain::Job> Archive(const base::ContextPtr& ctx, const std::string& node_id,
                                    const ArchiveInput& in);
  // Schedules the removal; the records go only once the dispatcher has run the job. Errors as
  // for Archive.
  base::Result<domain::Job> Delete(const base::ContextPtr& ctx, const std::string& node_id,
                                   const ArchiveInput& in);

 private:
  // Archive and Delete: the node at the caller's version, changed by `op`, with its job.
  base::Result<domain::Job> retire(const base::ContextPtr& ctx, const std::string& node_id,
                                   std::int64_t version, std::string_view job_type,
                                   void (domain::NodeAggregate::*op)(const base::Time&));

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

}  // namespace usecase::node
