// The change that waits for confirmation (at most one) and the host's last revert, in a bucket
// of their own. A new store holds neither: both reads then report ErrNotFound.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "domain/pending_change.h"

namespace repository {

class PendingChangeRepository {
 public:
  virtual ~PendingChangeRepository() = default;
  virtual base::Result<domain::PendingChange> Current(const base::ContextPtr& ctx) = 0;
  virtual base::Status SaveCurrent(const base::ContextPtr& ctx,
                                   const domain::PendingChange& change) = 0;
  // Nothing waits afterwards; deleting when nothing waits is fine.
  virtual base::Status DeleteCurrent(const base::ContextPtr& ctx) = 0;
  virtual base::Result<domain::ChangeRevert> LastRevert(const base::ContextPtr& ctx) = 0;
  virtual base::Status SaveLastRevert(const base::ContextPtr& ctx,
                                      const domain::ChangeRevert& revert) = 0;
};

}  // namespace repository
