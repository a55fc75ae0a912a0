// The CSV reader on what spreadsheets write and on what they should not: tables of inputs with
// the records or the error each gives.
#include "usecase/bulkimport/csv.h"

#include <gtest/gtest.h>

namespace usecase::bulkimport {
namespace {

using Fields = std::vector<std::string>;

struct Record {
  Fields fields;
  std::size_t line;
  std::string error;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(const CsvTable& t) {
  std::vector<Record> out;
  for (const CsvRecord& r : t.records) out.push_back({r.fields, r.line, r.error});
  return out;
}

TEST(CsvTest, ReadsWhatSpreadsheetsWrite) {
  struct Case {
    std::string name, text;
    std::vector<Record> want;
  } cases[] = {
      {"plain, LF", "a,b\n1,2\n", {{{"a", "b"}, 1, ""}, {{"1", "2"}, 2, ""}}},
      {"CRLF, no final line end", "a,b\r\n1,2", {{{"a", "b"}, 1, ""}, {{"1", "2"}, 2, ""}}},
      {"empty fields", "a,,\n,,", {{{"a", "", ""}, 1, ""}, {{"", "", ""}, 2, ""}}},
      {"quoted comma, quote and line break",
       "a,b\n\"x, y\",\"say \"\"hi\"\"\"\n\"two\nlines\",z\n",
       {{{"a", "b"}, 1, ""}, {{"x, y", "say \"hi\""}, 2, ""}, {{"two\nlines", "z"}, 3, ""}}},
      {"a line after a quoted line break counts",
       "a\n\"1\n2\"\nb\n",
       {{{"a"}, 1, ""}, {{"1\n2"}, 2, ""}, {{"b"}, 4, ""}}},
      {"byte-order mark and blank lines",
       "\xEF\xBB\xBF"
       "a\n\n1\r\n\r\n",
       {{{"a"}, 1, ""}, {{"1"}, 3, ""}}},
      {"a quoted empty field is a record", "a\n\"\"\n", {{{"a"}, 1, ""}, {{""}, 2, ""}}},
      {"UTF-8 text", "имя\nУзел\n", {{{"имя"}, 1, ""}, {{"Узел"}, 2, ""}}},
      {"a record that is not UTF-8 keeps its place",
       "a\n\xff\xfe\nb\n",
       {{{"a"}, 1, ""}, {{}, 2, "line 2: not UTF-8 text"}, {{"b"}, 3, ""}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = ReadCsv(c.text, 100);
    ASSERT_TRUE(table) << table.error().Text();
    EXPECT_EQ(records(*table), c.want);
  }
}

TEST(CsvTest, RefusesWhatCannotBeRead) {
  struct Case {
    std::string name, text;
    std::size_t max;
    std::string error;
  } cases[] = {
      {"a quote inside a field", "a\nx\"y\n", 10, "line 2: a quote inside an unquoted field"},
      {"text after a closing quote", "a\n\"x\"y\n", 10, "line 2: text after a closing quote"},
      {"a quoted field left open", "a\nb\n\"open,\n", 10, "line 3: a quoted field is not closed"},
      {"more records than allowed", "h\n1\n2\n3\n", 3, "line 4: more than 2 rows after the header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = ReadCsv(c.text, c.max);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace usecase::bulkimport
