#include "usecase/network/command_service.h"

#include <utility>

#include "base/strings.h"
#include "domain/job.h"
#include "domain/values.h"
#include "storage/repository/errors.h"
#include "usecase/network/action_service.h"
#include "usecase/network/errors.h"
#include "usecase/network/policy.h"
#include "usecase/network/validation.h"
#include "usecase/port/backend.h"

namespace usecase::network {

domain::NetworkAccessPolicy mergeUpdate(const domain::NetworkAccessPolicy& current,
                                        const UpdateInput& in) {
  domain::NetworkAccessPolicy next = current;
  next.Enabled = in.Enabled;
  next.InterfaceName = base::TrimSpaceCopy(in.InterfaceName);
  next.AccessMode = base::AsciiLower(base::TrimSpace(in.AccessMode));
  next.Mode = base::AsciiLower(base::TrimSpace(in.Mode));
  next.Scope = base::AsciiLower(base::TrimSpace(in.Scope));
  next.WiFiSSID = base::TrimSpaceCopy(in.WiFiSSID);
  // An empty passphrase means "unchanged", so a caller that was never shown the stored one can
  // still send the other fields.
  std::string psk = base::TrimSpaceCopy(in.WiFiPSK);
  if (!psk.empty()) next.WiFiPSK = std::move(psk);
  next.WiFiCountry = base::AsciiUpper(base::TrimSpace(in.WiFiCountry));
  // Copied as sent; a value below 1, such as 0, becomes the default channel 6 when the record is
  // normalized.
  next.WiFiChannel = in.WiFiChannel;
  next.WiFiSubnet = base::TrimSpaceCopy(in.WiFiSubnet);
  next.WiFiDHCPStart = base::TrimSpaceCopy(in.WiFiDHCPStart);
  next.WiFiDHCPEnd = base::TrimSpaceCopy(in.WiFiDHCPEnd);
  // Normalizing the merged record fills exactly the defaults of every empty field.
  return normalizePolicy(std::move(next), current.CreatedAt);
}

CommandService::CommandService(std::shared_ptr<repository::Store> store,
                               std::shared_ptr<const base::Clock> clock,
                               std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)), clock_(std::move(clock)), notices_(std::move(notices)) {}

base::Result<domain::NetworkAccessPolicy> CommandService::UpdatePolicy(const base::ContextPtr& ctx,
                                                                       const UpdateInput& in) {
  const base::Time now = clock_->Now();
  domain::NetworkAccessPolicy saved;
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    domain::NetworkAccessPolicy current;
    if (auto stored = tx.NetworkAccessPolicies().Get(ctx); stored) {
      current = normalizePolicy(std::move(stored).value(), now);
    } else if (base::Is(stored.error(), repository::ErrNotFound)) {
      current = defaultPolicy(now);
    } else {
      return base::Fail(stored.error());
    }
    if (in.Version != current.Version) return base::Fail(ErrVersionMismatch);

    domain::NetworkAccessPolicy next = mergeUpdate(current, in);
    RETURN_IF_ERROR(validatePolicy(next));
    next.ID = domain::kNetworkAccessPolicyID;
    if (next.CreatedAt.IsZero()) next.CreatedAt = now;
    next.UpdatedAt = now;
    next.Version = current.Version + 1;
    RETURN_IF_ERROR(tx.NetworkAccessPolicies().Save(ctx, next));
    RETURN_IF_ERROR(
        tx.AuditLogs().Save(ctx, domain::AuditLog{
                                     .ID = domain::AuditID(now),
                                     .Action = std::string(domain::kAuditNetworkAccessUpdate),
                                     .ObjectType = std::string(domain::kObjectNetworkAccessPolicy),
                                     .ObjectID = std::string(domain::kNetworkAccessPolicyID),
                                     .Result = std::string(domain::kAuditAccepted),
                                     .CreatedAt = now,
                                 }));
    saved = std::move(next);
    if (!in.ApplyWithConfirmWithinSec) return base::Ok();
    // Its own instant: the job's and the audit entry's ids must not be the update's.
    auto queued = queueApply(ctx, tx, now.Add(std::chrono::nanoseconds(1)),
                             "Apply network access policy with confirmation",
                             in.ApplyWithConfirmWithinSec);
    if (!queued) return base::Fail(queued.error());
    return base::Ok();
  }));
  port::NotifyChange(notices_.get(), port::snapshot_reason::kAccessPolicyUpdate,
                     in.ApplyWithConfirmWithinSec.has_value());
  return saved;
}

}  // namespace usecase::network
