// A page of the job list or the audit log, newest first: the records of some statuses and types,
// at most `limit`, after the cursor the previous page gave. The cursor carries the last record's
// creation time and id, so paging on while records are added starts where it left off.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "httpapi/response/response.h"

namespace router {

// "invalid list parameter": wrapped with the parameter's name and what is wrong with it.
extern const base::Error ErrInvalidActivityParameter;

struct ActivityQuery {
  std::vector<std::string> statuses;                          // empty: any
  std::vector<std::string> types;                             // empty: any
  size_t limit = 0;                                           // 0: every matching record
  std::optional<std::pair<std::int64_t, std::string>> after;  // creation time (ns), id
};

// limit (1 to 1,000), cursor, status and type (comma-separated, or repeated; statuses from
// `statuses`, types any text). Nothing when none of them is there.
base::Result<std::optional<ActivityQuery>> ParseActivityQuery(
    const std::vector<std::pair<std::string, std::string>>& params,
    const std::vector<std::string>& statuses);

std::string ActivityCursor(std::int64_t created_ns, const std::string& id);

// The page of `rows` (newest first by creation time, then id), with the list's counts.
// `status_of` and `type_of` give a record's status and type.
template <class Row, class StatusOf, class TypeOf>
std::vector<Row> ActivityPageOf(std::vector<Row> rows, const ActivityQuery& q, StatusOf status_of,
                                TypeOf type_of, response::ListCounts& counts) {
  counts.total = static_cast<std::int64_t>(rows.size());
  auto wanted = [](const std::vector<std::string>& set, const std::string& v) {
    return set.empty() || std::find(set.begin(), set.end(), v) != set.end();
  };
  std::erase_if(rows, [&](const Row& r) {
    return !wanted(q.statuses, status_of(r)) || !wanted(q.types, type_of(r));
  });
  counts.matched = static_cast<std::int64_t>(rows.size());
  auto key = [](const Row& r) { return std::make_pair(r.CreatedAt.UnixNano(), r.ID); };
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) > key(b); });
  auto from = rows.begin();
  if (q.after) {
    from = std::partition_point(rows.begin(), rows.end(),
                                [&](const Row& r) { return key(r) >= *q.after; });
  }
  auto to = rows.end();
  if (q.limit > 0 && static_cast<size_t>(rows.end() - from) > q.limit) {
    to = from + static_cast<std::ptrdiff_t>(q.limit);
    counts.next_cursor = ActivityCursor((to - 1)->CreatedAt.UnixNano(), (to - 1)->ID);
  }
  return std::vector<Row>(std::make_move_iterator(from), std::make_move_iterator(to));
}

}  // namespace router
