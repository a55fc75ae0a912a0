// The rows of a bulk import: node create requests, each with its place in the file and the
// problems found while reading it. A CSV file's header names its columns by the keys of the
// node create request, nested ones dotted ("route.remote_subnet", "monitor.enabled"); a column
// may be left out, except code, display_name and host. Texts are taken as they stand, numbers
// as decimal integers, flags as true/false, yes/no or 1/0 in any case; an empty cell is the
// field's empty value, as a key missing from a JSON request is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "usecase/node/inputs.h"

namespace usecase::bulkimport {

inline constexpr std::size_t kMaxRows = 5000;

struct ImportRow {
  std::int64_t row = 0;   // from 1, in the order given
  std::int64_t line = 0;  // the CSV line it begins on; 0 for a JSON list
  node::CreateInput input;
  std::vector<std::string> errors;  // found while reading it
};

// What a file holds: its rows, or the problems that keep it from being read at all (a missing
// required column, an unknown or repeated one, a separator other than ",", a quote out of
// place, more than kMaxRows rows).
struct ImportRows {
  std::vector<ImportRow> rows;
  std::vector<std::string> errors;
};

// Every column the header may name, in the order of the create request's keys.
const std::vector<std::string_view>& CsvColumns();

ImportRows RowsFromCsv(std::string_view text);

}  // namespace usecase::bulkimport
