#include "usecase/bulkimport/csv.h"

#include <algorithm>

#include "base/strings.h"

namespace usecase::bulkimport {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool validUtf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    bool valid = true;
    base::DecodeUtf8(s, pos, &valid);
    if (!valid) return false;
  }
  return true;
}

std::string at(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

class Parser {
 public:
  Parser(std::string_view text, std::size_t max_records)
      : s_(text), max_(std::max<std::size_t>(max_records, 1)) {}

  base::Result<CsvTable> Run() {
    if (s_.starts_with(kByteOrderMark)) s_.remove_prefix(kByteOrderMark.size());
    CsvTable table;
    while (pos_ < s_.size()) {
      const std::size_t start_line = line_;
      const std::size_t start = pos_;
      ASSIGN_OR_RETURN(std::vector<std::string> fields, record());
      // A line with nothing on it is no record.
      if (fields.size() == 1 && fields[0].empty() && !quoted_) continue;
      if (table.records.size() == max_) {
        return base::Fail(
            at(start_line, "more than " + std::to_string(max_ - 1) + " rows after the header"));
      }
      CsvRecord rec{.fields = std::move(fields), .line = start_line, .error = ""};
      if (!validUtf8(s_.substr(start, pos_ - start))) {
        rec.fields.clear();
        rec.error = at(start_line, "not UTF-8 text");
      }
      table.records.push_back(std::move(rec));
    }
    return table;
  }

 private:
  // One record up to and past its line end; `quoted_` says whether any field was quoted.
  base::Result<std::vector<std::string>> record() {
    std::vector<std::string> fields(1);
    quoted_ = false;
    bool in_quotes = false;
    bool after_quote = false;  // a quoted field has closed; only "," or the line end may follow
    const std::size_t start_line = line_;
    for (;;) {
      if (pos_ == s_.size()) {
        if (in_quotes) return base::Fail(at(start_line, "a quoted field is not closed"));
        return fields;
      }
      const char c = s_[pos_++];
      if (in_quotes) {
        if (c == '"') {
          if (pos_ < s_.size() && s_[pos_] == '"') {
            fields.back() += '"';
            ++pos_;
          } else {
            in_quotes = false;
            after_quote = true;
          }
        } else {
          if (c == '\n') ++line_;
          fields.back() += c;
        }
        continue;
      }
      if (c == ',') {
        fields.emplace_back();
        after_quote = false;
      } else if (c == '\n' || (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n')) {
        if (c == '\r') ++pos_;
        ++line_;
        return fields;
      } else if (after_quote) {
        return base::Fail(at(line_, "text after a closing quote"));
      } else if (c == '"') {
        if (!fields.back().empty())
          return base::Fail(at(line_, "a quote inside an unquoted field"));
        in_quotes = true;
        quoted_ = true;
      } else {
        fields.back() += c;
      }
    }
  }

  std::string_view s_;
  const std::size_t max_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  bool quoted_ = false;
};

}  // namespace

base::Result<CsvTable> ReadCsv(std::string_view text, std::size_t max_records) {
  return Parser(text, max_records).Run();
}

}  // namespace usecase::bulkimport
