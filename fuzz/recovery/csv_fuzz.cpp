// Runs arbitrary bytes through the bulk import's CSV reader and its rows, as the import route
// does. Nothing may crash or hang; the rows stay within the bound and in order; and a table that
// reads is a fixed point: written out again with every field quoted, it reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "usecase/bulkimport/csv.h"
#include "usecase/bulkimport/rows.h"

namespace {

using usecase::bulkimport::CsvTable;

void require(bool ok) {
  if (!ok) std::abort();
}

std::string quoted(std::string_view field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  usecase::bulkimport::ImportRows rows = usecase::bulkimport::RowsFromCsv(text);
  require(rows.rows.size() <= usecase::bulkimport::kMaxRows);
  require(rows.errors.empty() || rows.rows.empty());
  for (size_t i = 0; i < rows.rows.size(); ++i)
    require(rows.rows[i].row == static_cast<int64_t>(i + 1));

  auto table = usecase::bulkimport::ReadCsv(text, 100);
  if (!table) return 0;
  std::string written;
  for (const auto& rec : table->records) {
    if (!rec.error.empty()) continue;
    for (size_t f = 0; f < rec.fields.size(); ++f)
      written += (f ? "," : "") + quoted(rec.fields[f]);
    written += "\r\n";
  }
  auto again = usecase::bulkimport::ReadCsv(written, 100);
  require(again.has_value());
  size_t k = 0;
  for (const auto& rec : table->records) {
    if (!rec.error.empty()) continue;
    require(k < again->records.size() && again->records[k].fields == rec.fields);
    ++k;
  }
  require(k == again->records.size());
  return 0;
}
