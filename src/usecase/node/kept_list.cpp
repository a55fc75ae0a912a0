#include "usecase/node/kept_list.h"

#include <algorithm>

namespace usecase::node {

ListPage KeptList::Page(const ListQuery& query) const {
  return PageFrom(rows_, *orderFor(query), query);
}

std::shared_ptr<const RowOrder> KeptList::orderFor(const ListQuery& query) const {
  const std::string key = OrderKey(query);
  auto find = [&] {
    return std::find_if(orders_.begin(), orders_.end(),
                        [&](const auto& entry) { return entry.first == key; });
  };
  {
    std::lock_guard lock(orders_mu_);
    if (auto it = find(); it != orders_.end()) {
      std::rotate(orders_.begin(), it, it + 1);
      return orders_.front().second;
    }
  }
  // Made outside the lock: other orders of the same list are not held up meanwhile.
  auto made = std::make_shared<const RowOrder>(OrderRows(rows_, query));
  std::lock_guard lock(orders_mu_);
  if (auto it = find(); it != orders_.end()) return it->second;  // made by another read meanwhile
  orders_.insert(orders_.begin(), {key, made});
  if (orders_.size() > kKeptOrders) orders_.pop_back();
  return made;
}

}  // namespace usecase::node
