// The operator's replacement of the network access policy. One update reads the stored policy,
// checks the caller's version, builds and validates the next policy and writes it with one
// "accepted" audit entry, all in one store transaction: an update that fails writes nothing.
// Saving does not touch the host; the dispatcher's per-pass check applies an enabled policy
// whose update is newer than its last apply. An update that asks to be applied with
// confirmation queues that apply in the same transaction, so that the dispatcher never applies
// the new policy without it. Safe for concurrent use.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/network_access.h"
#include "storage/repository/store.h"
#include "usecase/port/change_notices.h"
#include "usecase/network/inputs.h"

namespace usecase::network {

class CommandService {
 public:
  // `notices` (may be null) hears of every policy stored: a snapshot is due.
  CommandService(std::shared_ptr<repository::Store> store,
                 std::shared_ptr<const base::Clock> clock,
                 std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // Gives the saved policy (passphrase included: the caller keeps it out of answers). Errors:
  // ErrVersionMismatch, a check of validation.h, with confirmation the errors of the apply
  // (ActionService::Apply), or a store error.
  base::Result<domain::NetworkAccessPolicy> UpdatePolicy(const base::ContextPtr& ctx,
                                                         const UpdateInput& in);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

// The next policy: `current` (normalized) with every field of `in`, texts trimmed, access mode,
// mode and scope lower-cased, the country upper-cased, empty values defaulted, an empty
// passphrase keeping the current one; identity, creation time, last apply and version stay.
domain::NetworkAccessPolicy mergeUpdate(const domain::NetworkAccessPolicy& current,
                                        const UpdateInput& in);

}  // namespace usecase::network
