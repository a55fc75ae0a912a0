#include "usecase/traffic/query_service.h"

#include <algorithm>
#include <charconv>

#include "storage/repository/errors.h"

namespace usecase::traffic {

const base::Error ErrInvalidRange{"range must be one of 1h, 24h, 7d, 90d, 2y"};
const base::Error ErrInvalidLimit{"limit must be a whole number from 1 to 100"};

namespace {

base::Result<const domain::TrafficRange*> rangeOf(std::string_view name) {
  const domain::TrafficRange* r = domain::FindTrafficRange(name.empty() ? kDefaultRange : name);
  if (r == nullptr) return base::Fail(ErrInvalidRange);
  return r;
}

base::Result<std::int64_t> limitOf(std::string_view text) {
  if (text.empty()) return kDefaultTopLimit;
  std::int64_t n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || n < 1 || n > kMaxTopLimit) {
    return base::Fail(ErrInvalidLimit);
  }
  return n;
}

}  // namespace

QueryService::QueryService(std::shared_ptr<repository::Store> store,
                           std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

base::Result<domain::NodeTraffic> QueryService::NodeHistory(const base::ContextPtr& ctx,
                                                            const std::string& node_id,
                                                            std::string_view range) const {
  ASSIGN_OR_RETURN(const domain::TrafficRange* r, rangeOf(range));
  const domain::TrafficWindow w = domain::TrafficWindowAt(*r, clock_->Now());
  domain::NodeTraffic out{.Range = std::string(r->name),
                          .StepSeconds = r->tier.slot_seconds,
                          .From = base::Time::FromUnix(w.from),
                          .To = base::Time::FromUnix(w.to)};
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(domain::Node node, tx.Nodes().Get(ctx, node_id));
    out.NodeID = node.ID;
    ASSIGN_OR_RETURN(auto slots, tx.TrafficHistory().Read(ctx, r->tier, node.ID, w.from, w.to));
    out.Points.reserve(slots.size());
    for (const repository::TrafficSlot& s : slots) {
      out.Points.push_back(
          {.At = base::Time::FromUnix(s.start), .RxBytes = s.rx_bytes, .TxBytes = s.tx_bytes});
      out.RxBytes += s.rx_bytes;
      out.TxBytes += s.tx_bytes;
    }
    return base::Ok();
  }));
  return out;
}

base::Result<domain::TrafficTop> QueryService::Top(const base::ContextPtr& ctx,
                                                   std::string_view range,
                                                   std::string_view limit) const {
  ASSIGN_OR_RETURN(const domain::TrafficRange* r, rangeOf(range));
  ASSIGN_OR_RETURN(std::int64_t n, limitOf(limit));
  const domain::TrafficWindow w = domain::TrafficWindowAt(*r, clock_->Now());
  domain::TrafficTop out{.Range = std::string(r->name),
                         .From = base::Time::FromUnix(w.from),
                         .To = base::Time::FromUnix(w.to)};
  RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(auto totals, tx.TrafficHistory().Totals(ctx, r->tier, w.from, w.to));
    auto sum = [](const repository::TrafficTotal& t) {
      return t.rx_bytes + std::min(t.tx_bytes, ~std::uint64_t{0} - t.rx_bytes);
    };
    auto busier = [&](const repository::TrafficTotal& a, const repository::TrafficTotal& b) {
      return sum(a) != sum(b) ? sum(a) > sum(b) : a.node_id < b.node_id;
    };
    // The busiest first, looked up in the store until `n` stored nodes are found.
    std::sort(totals.begin(), totals.end(), busier);
    for (const repository::TrafficTotal& t : totals) {
      if (static_cast<std::int64_t>(out.Nodes.size()) >= n) break;
      if (sum(t) == 0) break;
      auto node = tx.Nodes().Get(ctx, t.node_id);
      if (!node) {
        if (base::Is(node.error(), repository::ErrNotFound)) continue;
        return node.error();
      }
      out.Nodes.push_back({.NodeID = node->ID,
                           .Code = node->Code,
                           .DisplayName = node->DisplayName,
                           .RxBytes = t.rx_bytes,
                           .TxBytes = t.tx_bytes,
                           .TotalBytes = sum(t)});
    }
    return base::Ok();
  }));
  return out;
}

}  // namespace usecase::traffic
