// Which live node a destination address belongs to: the first node, in the agent's order, whose
// trimmed remote subnet parses as an address prefix that contains the address. Built once from
// a node list, it answers each address with one hash lookup per distinct prefix length, so
// attributing R rules to N nodes costs about N + R, not N × R. Immutable once built; safe to
// share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/host_records.h"

namespace usecase::node {

class SubnetOwners {
 public:
  explicit SubnetOwners(const std::vector<domain::LiveNode>& nodes);

  // The owning node's id; "" when `address` (trimmed) is no IP address or no subnet holds it.
  std::string OwnerOf(std::string_view address) const;

 private:
  using Key = std::array<std::uint8_t, 17>;  // the masked address bytes and the family
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  // The networks of one prefix length and family, each with the first node (by list position)
  // that has it.
  struct Length {
    int bits;
    bool v4;
    std::unordered_map<Key, size_t, KeyHash> first;
  };

  std::vector<Length> lengths_;
  std::vector<std::string> ids_;
};

}  // namespace usecase::node
