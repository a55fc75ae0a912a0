// One page of the node list for a console or a script that holds thousands of nodes: the rows
// matching a search and a status filter, in a chosen order, from where the previous page ended.
// The cursor is opaque to callers; it carries the order and the last row's sort value and id,
// so a page follows on from the previous one even when rows were added or removed meanwhile.
// Pure functions over the rows the list gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "domain/read_models.h"

namespace usecase::node {

// "invalid list parameter": wrapped with the parameter's name and what is wrong with it.
extern const base::Error ErrInvalidListParameter;

struct ListQuery {
  static constexpr size_t kMaxLimit = 1000;

  std::string q;                      // lower case; a row matches when its code, display name,
                                      // host or subnet contains it, in any case
  std::vector<std::string> statuses;  // effective statuses; empty: any
  std::string sort = "display_name";  // "code", "display_name", "status" or "updated_at"
  bool descending = false;
  size_t limit = 0;  // 0: every matching row
  // From the cursor: the previous page's last row.
  std::optional<std::pair<std::string, std::string>> after;  // sort value, id
};

// The list parameters among `params` (name, decoded value): q, status (comma-separated, or
// repeated), sort ("-" before the key for descending), limit (1 to kMaxLimit) and cursor.
// Nothing when none of them is there: the whole list, as without parameters. A bad value is
// ErrInvalidListParameter naming the parameter; so is a cursor made for another order.
base::Result<std::optional<ListQuery>> ParseListQuery(
    const std::vector<std::pair<std::string, std::string>>& params);

struct ListPage {
  std::vector<domain::NodeOverview> rows;
  size_t total = 0;         // rows before the search and filter
  size_t matched = 0;       // rows matching them
  std::string next_cursor;  // empty on the last page
};

// The rows that a query's search and filter match, in its order, as places in the rows it was
// made of, each with its sort value. The query's cursor and limit play no part in it, so every
// page of one search shares it.
struct RowOrder {
  struct Entry {
    std::string value;
    std::uint32_t row = 0;
  };
  size_t total = 0;
  std::vector<Entry> entries;
};
RowOrder OrderRows(const std::vector<domain::NodeOverview>& rows, const ListQuery& query);
// The page of `order` that the query's cursor and limit pick, its rows copied out of `rows`,
// the rows `order` was made of.
ListPage PageFrom(const std::vector<domain::NodeOverview>& rows, const RowOrder& order,
                  const ListQuery& query);
// OrderRows, then PageFrom.
ListPage PageOf(const std::vector<domain::NodeOverview>& rows, const ListQuery& query);
// Names the query's search, filter and order: queries that differ in their cursor and limit
// alone have the same key, and so share a RowOrder.
std::string OrderKey(const ListQuery& query);

}  // namespace usecase::node
