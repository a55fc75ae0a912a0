// The audit log of accepted changes. A save that adds an entry may remove the oldest ones beyond
// the store's retention limit. An entry saved without an actor is saved with the actor of the
// context it is saved under (domain::ActorOf: "system" when the context names none), so every
// writer names who asked for its change without passing it along.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"

namespace repository {

class AuditLogRepository {
 public:
  virtual ~AuditLogRepository() = default;
  // Newest created_at first.
  virtual base::Result<std::vector<domain::AuditLog>> List(const base::ContextPtr& ctx) = 0;
  virtual base::Status Save(const base::ContextPtr& ctx, const domain::AuditLog& entry) = 0;
};

}  // namespace repository
