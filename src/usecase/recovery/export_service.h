// Export: the desired configuration as a document (document.h), with its hash and, when the
// controller has a signing key, its signature, read in one read transaction. The document holds
// the node passwords and the Wi-Fi passphrase, which a restore needs: the API hands it out only
// to callers it trusts with them (httpapi/router/request_guard.h). Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/recovery/document.h"

namespace usecase::recovery {

// The meta reason of an exported document.
inline constexpr std::string_view kExportReason = "export";

struct DocumentSettings {
  std::string installation_id;  // as the snapshots carry it; may be empty
  std::string signing_key;      // empty: documents are not signed
};

class ExportService {
 public:
  ExportService(std::shared_ptr<repository::Store> store, std::shared_ptr<const base::Clock> clock,
                DocumentSettings settings);

  // Errors: the store's (see ReadConfiguration).
  base::Result<SealedDocument> Export(const base::ContextPtr& ctx) const;

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  const DocumentSettings settings_;
};

}  // namespace usecase::recovery
