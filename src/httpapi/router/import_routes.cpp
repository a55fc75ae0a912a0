// The nodes' bulk import, POST /api/v1/nodes/actions/import: up to 5,000 node create requests as
// a CSV file (Content-Type text/csv; the header names the request's keys, nested ones dotted) or
// a JSON list of requests, either as the whole body or inside an object {"csv": …} or
// {"rows": […]} that may also say "dry_run". Outside an object, the query's dry_run says it. A
// dry run is the default: it answers the report of every row and creates nothing; "dry_run":
// false creates the valid rows and answers 202 with the report, or 200 when none was created.
// A file that cannot be read at all is reported too, with its problems and no rows.
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "usecase/bulkimport/import_service.h"

namespace router {
namespace {

using enum ErrorKind;
using usecase::bulkimport::ImportRow;
using usecase::bulkimport::ImportRows;

// "dry_run" of the query: absent is true.
base::Result<bool> dryRunParam(const net::Request& r) {
  if (!r.HasQuery("dry_run")) return true;
  const std::string v = base::AsciiLower(base::TrimSpace(r.QueryValue("dry_run")));
  if (v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  return base::Fail("dry_run must be true or false");
}

// A JSON list of node create requests, each read strictly on its own.
base::Result<ImportRows> rowsFromJSON(std::string_view text) {
  ASSIGN_OR_RETURN(base::json::Value list, base::json::Parse(text));
  if (list.kind() != base::json::Value::Kind::kArray) {
    return base::Fail("rows must be a list of node create requests");
  }
  ImportRows out;
  for (size_t i = 0; i < list.Items().size(); ++i) {
    ImportRow row;
    row.row = static_cast<std::int64_t>(i + 1);
    createNodeRequest request;
    auto st = base::json::DecodeValue(list.Items()[i], request, base::json::Mode::kStrict);
    if (st) {
      row.input = request.ToInput();
    } else {
      row.errors.push_back(st.error().Text());
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

bool isCSV(const net::Request& r) {
  const std::string type = base::AsciiLower(base::TrimSpace(r.headers.Get("Content-Type")));
  return type.starts_with("text/csv");
}

// The rows of the request, and whether only a dry run is wanted.
base::Result<std::pair<ImportRows, bool>> readRequest(const net::Request& r) {
  if (isCSV(r)) {
    ASSIGN_OR_RETURN(bool dry_run, dryRunParam(r));
    return std::pair{usecase::bulkimport::RowsFromCsv(r.body), dry_run};
  }
  if (base::TrimSpace(r.body).starts_with('[')) {
    ASSIGN_OR_RETURN(bool dry_run, dryRunParam(r));
    ASSIGN_OR_RETURN(ImportRows rows, rowsFromJSON(r.body));
    return std::pair{std::move(rows), dry_run};
  }
  ImportNodesRequest body;
  RETURN_IF_ERROR(response::decodeJSON(r, body));
  if (body.csv.empty() == body.rows.text.empty()) {
    return base::Fail("give either csv (the CSV text) or rows (a list of node create requests)");
  }
  const bool dry_run = body.dry_run.value_or(true);
  if (!body.csv.empty()) return std::pair{usecase::bulkimport::RowsFromCsv(body.csv), dry_run};
  ASSIGN_OR_RETURN(ImportRows rows, rowsFromJSON(body.rows.text));
  return std::pair{std::move(rows), dry_run};
}

}  // namespace

std::vector<Route> ImportRoutes(const Dependencies& d) {
  return {
      {"POST",
       "/api/v1/nodes/actions/import",
       {{}, kStorageError},
       [import = d.NodeImport](net::Request& r) -> base::Result<net::Response> {
         auto request = readRequest(r);
         if (!request) return BadBody(request.error());
         auto& [rows, dry_run] = *request;
         ASSIGN_OR_RETURN(auto report, import->Import(r.ctx, std::move(rows.rows),
                                                      std::move(rows.errors), dry_run));
         const std::string data = base::json::Encode(report);
         if (report.created == 0) return Data(r, data);
         return response::WriteJSON(202, response::Envelope(data, r.headers.Get("X-Request-ID")));
       }},
  };
}

}  // namespace router
