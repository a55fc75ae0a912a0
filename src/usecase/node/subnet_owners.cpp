/*
 * Groups the nodes' networks by prefix length and family, each group a hash map from masked
 * network to position in the node list. A lookup masks the address once for each group of its
 * family and keeps the lowest position it hits, so list order decides between overlapping subnets,
 * not the longer prefix.
 */
#include "usecase/node/subnet_owners.h"

#include <algorithm>
#include <functional>

#include "base/netaddr.h"
#include "base/strings.h"

namespace usecase::node {
namespace {

// The array starts zeroed, so bytes the address does not fill compare equal, and the last byte
// keeps the two families apart.
std::array<std::uint8_t, 17> keyOf(const base::IPAddr& masked) {
  std::array<std::uint8_t, 17> key{};
  std::copy(masked.Bytes().begin(), masked.Bytes().end(), key.begin());
  key[16] = masked.Is4() ? 4 : 6;
  return key;
}

}  // namespace

size_t SubnetOwners::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

SubnetOwners::SubnetOwners(const std::vector<domain::LiveNode>& nodes) {
  ids_.reserve(nodes.size());
  for (size_t pos = 0; pos < nodes.size(); ++pos) {
    // Added before the subnet is parsed: a node without a usable one still takes its place, so
    // positions in the maps stay valid indexes.
    ids_.push_back(nodes[pos].NodeID);
    auto prefix = base::IPPrefix::Parse(base::TrimSpace(nodes[pos].RemoteSubnet));
    if (!prefix) continue;
    const int bits = prefix->Bits();
    const bool v4 = prefix->Addr().Is4();
    auto it = std::find_if(lengths_.begin(), lengths_.end(),
                           [&](const Length& l) { return l.bits == bits && l.v4 == v4; });
    if (it == lengths_.end()) {
      lengths_.push_back(Length{bits, v4, {}});
      it = std::prev(lengths_.end());
    }
    // The first node with a network keeps it.
    it->first.emplace(keyOf(prefix->Addr().Masked(bits)), pos);
  }
}

std::string SubnetOwners::OwnerOf(std::string_view address) const {
  auto addr = base::IPAddr::Parse(base::TrimSpace(address));
  if (!addr) return "";
  size_t best = ids_.size();
  for (const Length& l : lengths_) {
    if (l.v4 != addr->Is4()) continue;
    auto hit = l.first.find(keyOf(addr->Masked(l.bits)));
    if (hit != l.first.end()) best = std::min(best, hit->second);
  }
  return best == ids_.size() ? "" : ids_[best];
}

}  // namespace usecase::node
