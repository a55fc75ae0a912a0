#include "usecase/node/list_page.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "base/strings.h"
#include "domain/values.h"

namespace usecase::node {

const base::Error ErrInvalidListParameter("invalid list parameter");

namespace {

constexpr std::array<std::string_view, 4> kSortKeys = {"code", "display_name", "status",
                                                       "updated_at"};
constexpr std::array<std::string_view, 8> kStatuses = {
    domain::kStatusHealthy,  domain::kStatusDegraded, domain::kStatusActivating,
    domain::kStatusInactive, domain::kStatusStopped,  domain::kStatusPendingApply,
    domain::kStatusArchived, domain::kStatusError};

base::Error invalid(std::string_view param, std::string_view why) {
  return base::Wrap(std::string(param) + ": " + std::string(why), ErrInvalidListParameter);
}

// The row's value under the order's key, compared as bytes; times as fixed-width numbers.
std::string sortValue(const domain::NodeOverview& row, std::string_view sort) {
  if (sort == "code") return row.Code;
  if (sort == "status") return row.EffectiveStatus;
  if (sort == "updated_at") {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%020lld",
                  static_cast<long long>(row.UpdatedAt.UnixNano()));
    return digits;
  }
  return row.DisplayName;
}

// The cursor is base::HexEncode of "<sort>\n<value>\n<id>", with "-" before a descending sort.
std::string orderName(const ListQuery& q) { return (q.descending ? "-" : "") + q.sort; }

bool matches(const domain::NodeOverview& row, const ListQuery& q) {
  if (!q.statuses.empty() &&
      std::find(q.statuses.begin(), q.statuses.end(), row.EffectiveStatus) == q.statuses.end()) {
    return false;
  }
  if (q.q.empty()) return true;
  for (const std::string* field : {&row.Code, &row.DisplayName, &row.Host, &row.RemoteSubnet}) {
    if (base::AsciiLower(*field).find(q.q) != std::string::npos) return true;
  }
  return false;
}

// Whether the row (av, aid) comes before the row (bv, bid) in the query's order: by sort
// value, then id, both as bytes.
bool before(const ListQuery& q, const std::string& av, const std::string& aid,
            const std::string& bv, const std::string& bid) {
  const int c = av.compare(bv);
  const bool less = c < 0 || (c == 0 && aid < bid);
  const bool equal = c == 0 && aid == bid;
  return q.descending ? !less && !equal : less;
}

}  // namespace

base::Result<std::optional<ListQuery>> ParseListQuery(
    const std::vector<std::pair<std::string, std::string>>& params) {
  ListQuery query;
  bool any = false;
  std::optional<std::string> cursor;
  for (const auto& [name, value] : params) {
    if (name == "q") {
      query.q = base::AsciiLower(base::TrimSpace(value));
    } else if (name == "status") {
      for (std::string& s : base::Split(value, ",")) {
        std::string status(base::TrimSpace(s));
        if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) {
          return invalid("status", "unknown status \"" + status + "\"");
        }
        query.statuses.push_back(std::move(status));
      }
    } else if (name == "sort") {
      std::string_view key = value;
      query.descending = key.starts_with('-');
      if (query.descending) key.remove_prefix(1);
      if (std::find(kSortKeys.begin(), kSortKeys.end(), key) == kSortKeys.end()) {
        return invalid("sort",
                       "must be code, display_name, status or updated_at, with - for "
                       "descending");
      }
      query.sort = std::string(key);
    } else if (name == "limit") {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 ||
          n > ListQuery::kMaxLimit) {
        return invalid("limit", "must be a whole number from 1 to 1000");
      }
      query.limit = n;
    } else if (name == "cursor") {
      cursor = value;
    } else {
      continue;
    }
    any = true;
  }
  if (!any) return std::optional<ListQuery>();
  if (cursor) {
    // The sort value may hold anything; the order's name and the id hold no newline.
    auto text = base::HexDecode(*cursor);
    const size_t first = text ? text->find('\n') : std::string::npos;
    const size_t last = text ? text->rfind('\n') : std::string::npos;
    if (first == std::string::npos || first == last) {
      return invalid("cursor", "not a cursor this list gave");
    }
    const std::string order = text->substr(0, first);
    if (order != orderName(query)) {
      return invalid("cursor", "made for another order (sort=" + order + ")");
    }
    query.after = std::make_pair(text->substr(first + 1, last - first - 1), text->substr(last + 1));
  }
  return std::optional<ListQuery>(std::move(query));
}

RowOrder OrderRows(const std::vector<domain::NodeOverview>& rows, const ListQuery& query) {
  RowOrder order;
  order.total = rows.size();
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (matches(rows[i], query)) order.entries.push_back({sortValue(rows[i], query.sort), i});
  }
  std::sort(order.entries.begin(), order.entries.end(),
            [&](const RowOrder::Entry& a, const RowOrder::Entry& b) {
              return before(query, a.value, rows[a.row].ID, b.value, rows[b.row].ID);
            });
  return order;
}

ListPage PageFrom(const std::vector<domain::NodeOverview>& rows, const RowOrder& order,
                  const ListQuery& query) {
  ListPage page;
  page.total = order.total;
  page.matched = order.entries.size();
  const auto& entries = order.entries;
  auto from = entries.begin();
  if (query.after) {
    from = std::partition_point(entries.begin(), entries.end(), [&](const RowOrder::Entry& e) {
      return !before(query, query.after->first, query.after->second, e.value, rows[e.row].ID);
    });
  }
  auto to = entries.end();
  if (query.limit > 0 && static_cast<size_t>(entries.end() - from) > query.limit) {
    to = from + static_cast<std::ptrdiff_t>(query.limit);
    const RowOrder::Entry& last = *(to - 1);
    page.next_cursor =
        base::HexEncode(orderName(query) + "\n" + last.value + "\n" + rows[last.row].ID);
  }
  page.rows.reserve(static_cast<size_t>(to - from));
  for (auto it = from; it != to; ++it) page.rows.push_back(rows[it->row]);
  return page;
}

ListPage PageOf(const std::vector<domain::NodeOverview>& rows, const ListQuery& query) {
  return PageFrom(rows, OrderRows(rows, query), query);
}

std::string OrderKey(const ListQuery& query) {
  std::vector<std::string> statuses = query.statuses;
  std::sort(statuses.begin(), statuses.end());
  std::string key = orderName(query) + "\n" + query.q + "\n";
  for (const std::string& s : statuses) key += s + ",";
  return key;
}

}  // namespace usecase::node
