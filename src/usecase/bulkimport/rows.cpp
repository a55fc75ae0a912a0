#include "usecase/bulkimport/rows.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "base/strings.h"
#include "usecase/bulkimport/csv.h"

namespace usecase::bulkimport {
namespace {

using node::CreateInput;

// How one column's cell goes into the request; an error names the column.
using Setter = std::function<base::Status(std::string_view cell, CreateInput& in)>;

Setter text(std::string CreateInput::*member) {
  return [member](std::string_view cell, CreateInput& in) {
    in.*member = std::string(cell);
    return base::Ok();
  };
}

template <class Part>
Setter partText(Part CreateInput::*part, std::string Part::*member) {
  return [part, member](std::string_view cell, CreateInput& in) {
    (in.*part).*member = std::string(cell);
    return base::Ok();
  };
}

base::Result<std::int64_t> wholeNumber(std::string_view column, std::string_view cell) {
  std::string_view v = base::TrimSpace(cell);
  std::int64_t n = 0;
  if (v.empty()) return n;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
    return base::Fail(std::string(column) + " must be a whole number");
  }
  return n;
}

base::Result<bool> flag(std::string_view column, std::string_view cell) {
  const std::string v = base::AsciiLower(base::TrimSpace(cell));
  if (v.empty() || v == "false" || v == "no" || v == "0") return false;
  if (v == "true" || v == "yes" || v == "1") return true;
  return base::Fail(std::string(column) + " must be true or false");
}

template <class Part>
Setter partNumber(std::string_view column, Part CreateInput::*part, std::int64_t Part::*member) {
  return [column, part, member](std::string_view cell, CreateInput& in) -> base::Status {
    ASSIGN_OR_RETURN((in.*part).*member, wholeNumber(column, cell));
    return base::Ok();
  };
}

template <class Part>
Setter partFlag(std::string_view column, Part CreateInput::*part, bool Part::*member) {
  return [column, part, member](std::string_view cell, CreateInput& in) -> base::Status {
    ASSIGN_OR_RETURN((in.*part).*member, flag(column, cell));
    return base::Ok();
  };
}

struct Column {
  std::string_view name;
  Setter set;
  bool required = false;
};

const std::vector<Column>& columns() {
  using node::CreateMonitorInput;
  using node::CreateRouteInput;
  constexpr auto kRoute = &CreateInput::Route;
  constexpr auto kMonitor = &CreateInput::Monitor;
  static const std::vector<Column> c = {
      {"code", text(&CreateInput::Code), true},
      {"display_name", text(&CreateInput::DisplayName), true},
      {"host", text(&CreateInput::Host), true},
      {"username", text(&CreateInput::Username)},
      {"password", text(&CreateInput::Password)},
      {"description", text(&CreateInput::Description)},
      {"sstp_port",
       [](std::string_view cell, CreateInput& in) -> base::Status {
         ASSIGN_OR_RETURN(in.SSTPPort, wholeNumber("sstp_port", cell));
         return base::Ok();
       }},
      {"route.remote_subnet", partText(kRoute, &CreateRouteInput::RemoteSubnet)},
      {"route.remote_gateway", partText(kRoute, &CreateRouteInput::RemoteGateway)},
      {"route.route_apply_mode", partText(kRoute, &CreateRouteInput::RouteApplyMode)},
      {"monitor.enabled", partFlag("monitor.enabled", kMonitor, &CreateMonitorInput::Enabled)},
      {"monitor.base_interval_sec",
       partNumber("monitor.base_interval_sec", kMonitor, &CreateMonitorInput::BaseIntervalSec)},
      {"monitor.max_restart_attempts", partNumber("monitor.max_restart_attempts", kMonitor,
                                                  &CreateMonitorInput::MaxRestartAttempts)},
      {"monitor.dns_check_enabled",
       partFlag("monitor.dns_check_enabled", kMonitor, &CreateMonitorInput::DNSCheckEnabled)},
      {"monitor.tcp_check_enabled",
       partFlag("monitor.tcp_check_enabled", kMonitor, &CreateMonitorInput::TCPCheckEnabled)},
      {"monitor.route_check_enabled",
       partFlag("monitor.route_check_enabled", kMonitor, &CreateMonitorInput::RouteCheckEnabled)},
  };
  return c;
}

std::string columnList() {
  std::string out;
  for (std::string_view name : CsvColumns()) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// The column each header cell names; the problems of a header that cannot be read.
std::vector<const Column*> headerColumns(const CsvRecord& header,
                                         std::vector<std::string>& errors) {
  std::vector<const Column*> out;
  if (!header.error.empty()) {
    errors.push_back(header.error);
    return out;
  }
  if (header.fields.size() == 1) {
    for (char sep : {';', '\t', '|'}) {
      if (header.fields[0].find(sep) != std::string::npos) {
        errors.push_back(std::string("line 1: fields must be separated by \",\", and the header ") +
                         "holds " +
                         (sep == '\t' ? std::string("tabs") : "\"" + std::string(1, sep) + "\""));
        return out;
      }
    }
  }
  std::map<std::string_view, bool> seen;
  for (const std::string& cell : header.fields) {
    const std::string_view name = base::TrimSpace(cell);
    auto it = std::find_if(columns().begin(), columns().end(),
                           [&](const Column& c) { return c.name == name; });
    if (it == columns().end()) {
      errors.push_back("line 1: unknown column \"" + std::string(name) + "\" (the columns are " +
                       columnList() + ")");
      continue;
    }
    if (seen[it->name]) errors.push_back("line 1: column " + std::string(name) + " is given twice");
    seen[it->name] = true;
    out.push_back(&*it);
  }
  for (const Column& c : columns()) {
    if (c.required && !seen[c.name]) errors.push_back("missing column: " + std::string(c.name));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& CsvColumns() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Column& c : columns()) out.push_back(c.name);
    return out;
  }();
  return names;
}

ImportRows RowsFromCsv(std::string_view text) {
  ImportRows out;
  auto table = ReadCsv(text, kMaxRows + 1);
  if (!table) {
    out.errors.push_back(table.error().Text());
    return out;
  }
  if (table->records.empty()) {
    out.errors.emplace_back("the file is empty: it needs a header row and a row per node");
    return out;
  }
  const std::vector<const Column*> cols = headerColumns(table->records.front(), out.errors);
  if (!out.errors.empty()) return out;
  for (size_t i = 1; i < table->records.size(); ++i) {
    const CsvRecord& rec = table->records[i];
    ImportRow row;
    row.row = static_cast<std::int64_t>(i);
    row.line = static_cast<std::int64_t>(rec.line);
    if (!rec.error.empty()) {
      row.errors.push_back(rec.error);
    } else if (rec.fields.size() != cols.size()) {
      row.errors.push_back("line " + std::to_string(rec.line) + ": " +
                           std::to_string(rec.fields.size()) + " fields where the header has " +
                           std::to_string(cols.size()));
    } else {
      for (size_t c = 0; c < cols.size(); ++c) {
        if (auto st = cols[c]->set(rec.fields[c], row.input); !st) {
          row.errors.push_back(st.error().Text());
        }
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace usecase::bulkimport
