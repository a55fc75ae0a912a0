// A reader of comma-separated values as operators export them from spreadsheets: fields
// separated by ",", records ended by CRLF or LF (the last one may lack it), a field in double
// quotes may hold commas, line breaks and quotes written twice. A UTF-8 byte-order mark at the
// start is skipped; lines that hold nothing are skipped. Pure; any input gives a table or an
// error, never more than `max_records` records.
//
// A record with bytes that are not UTF-8 keeps its place with `error` set ("line 4: not UTF-8
// text") and no fields, so that the other records are still read. The table fails as a whole,
// naming the line, on a quote inside an unquoted field, text after a closing quote, a quoted
// field left open at the end, or more records than `max_records` (the header counted).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace usecase::bulkimport {

struct CsvRecord {
  std::vector<std::string> fields;
  std::size_t line = 0;  // where the record begins, from 1
  std::string error;
};

struct CsvTable {
  std::vector<CsvRecord> records;  // the header first
};

base::Result<CsvTable> ReadCsv(std::string_view text, std::size_t max_records);

}  // namespace usecase::bulkimport
