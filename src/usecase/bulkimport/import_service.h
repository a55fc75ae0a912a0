// Bulk import of nodes: up to kMaxRows create requests at once (rows.h). Every row is checked
// first as the node create checks it (usecase/node/validation.h), and against the others and
// the store: its node id, unit name and remote subnet must be free. The report says of each row
// whether it is valid, and why not. A dry run writes nothing; otherwise the valid rows are
// created in one store transaction, each as the create command writes a node (its records, one
// "node.create" job and one audit entry that says it came from a bulk import), and the checks
// against the store are made again inside it, so a row taken meanwhile is reported instead.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "storage/repository/store.h"
#include "usecase/bulkimport/rows.h"
#include "usecase/port/change_notices.h"

namespace usecase::bulkimport {

inline constexpr std::string_view kRowValid = "valid";
inline constexpr std::string_view kRowInvalid = "invalid";
inline constexpr std::string_view kRowCreated = "created";

struct RowReport {
  std::int64_t row = 0;
  std::int64_t line = 0;  // left out for a JSON list
  std::string code;       // normalised
  std::string node_id;
  std::string status;  // "valid", "invalid" or "created"
  std::vector<std::string> errors;
  std::string job_id;  // the queued "node.create" of a created row

  static const base::json::Fields<RowReport>& JsonFields();
};

struct ImportReport {
  bool dry_run = true;
  std::int64_t rows = 0;
  std::int64_t valid = 0;  // rows without problems (created ones included)
  std::int64_t invalid = 0;
  std::int64_t created = 0;
  std::vector<std::string> errors;  // the file's own problems: then there are no rows
  std::vector<RowReport> report;

  static const base::json::Fields<ImportReport>& JsonFields();
};

class NodeImportService {
 public:
  // `notices` (may be null) hears of an import that created nodes.
  NodeImportService(std::shared_ptr<repository::Store> store,
                    std::shared_ptr<const base::Clock> clock,
                    std::shared_ptr<port::ChangeNotices> notices = nullptr);

  // `file_errors` are the problems that kept a file from being read (rows.h): they are reported
  // and nothing else is done. More than kMaxRows rows are refused the same way. Errors: the
  // store's.
  base::Result<ImportReport> Import(const base::ContextPtr& ctx, std::vector<ImportRow> rows,
                                    std::vector<std::string> file_errors, bool dry_run);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<port::ChangeNotices> notices_;
};

}  // namespace usecase::bulkimport
