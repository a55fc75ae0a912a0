// A node list as one read built it, kept so that the reads that follow while neither the store
// nor the agent's listing has changed take it whole instead of joining and sorting the rows
// again: its rows in the list's order, what they were built from, and the orders that pages of
// it were asked in, each made once (the last few kept). Immutable but for those orders; safe
// for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "domain/read_models.h"
#include "usecase/node/list_page.h"
#include "usecase/port/host.h"

namespace usecase::node {

class KeptList {
 public:
  // Orders kept at once: a console's search and sort, and a few scripts besides.
  static constexpr size_t kKeptOrders = 4;

  // What the rows were built from: the store's version and the number of the agent's listing
  // (0 when the agent's part is missing).
  struct Source {
    std::uint64_t store_version = 0;
    std::uint64_t listing = 0;
    bool operator==(const Source&) const = default;
  };

  KeptList(Source source, std::vector<domain::NodeOverview> rows, port::LivePart live)
      : source_(source), rows_(std::move(rows)), live_(live) {}

  const Source& From() const { return source_; }
  // By display name, then id.
  const std::vector<domain::NodeOverview>& Rows() const { return rows_; }
  // Whether the agent's part is missing, and the read time of the live rows.
  const port::LivePart& Live() const { return live_; }

  // The page the query asks for, from the order of its search, filter and sort, made on first
  // use and kept.
  ListPage Page(const ListQuery& query) const;

 private:
  std::shared_ptr<const RowOrder> orderFor(const ListQuery& query) const;

  const Source source_;
  const std::vector<domain::NodeOverview> rows_;
  const port::LivePart live_;

  mutable std::mutex orders_mu_;  // guards orders_, the most recently used first
  mutable std::vector<std::pair<std::string, std::shared_ptr<const RowOrder>>> orders_;
};

}  // namespace usecase::node
