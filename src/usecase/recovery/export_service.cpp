#include "usecase/recovery/export_service.h"

#include <utility>

#include "base/strings.h"

namespace usecase::recovery {

ExportService::ExportService(std::shared_ptr<repository::Store> store,
                             std::shared_ptr<const base::Clock> clock, DocumentSettings settings)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      settings_{base::TrimSpaceCopy(settings.installation_id),
                base::TrimSpaceCopy(settings.signing_key)} {}

base::Result<SealedDocument> ExportService::Export(const base::ContextPtr& ctx) const {
  const base::Time now = clock_->Now();
  ConfigDocument doc;
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(doc,
                     ReadConfiguration(ctx, tx, settings_.installation_id, now, kExportReason));
    return base::Ok();
  }));
  return Seal(doc, settings_.signing_key);
}

}  // namespace usecase::recovery
