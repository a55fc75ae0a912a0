/*
 * Binds each companion record type to the shared save, read, list and delete functions of
 * node_companion.h. A method picks the constants of its type from Traits, and the two that write
 * also pass the reader built for that type. Save checks the required fields and derives the second
 * key before it hands everything over as a CompanionWrite. The class itself holds no state but its
 * transaction scope.
 */
#include "storage/kvstore/companion_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/node_companion.h"

namespace kvstore {
namespace {

// What tells one companion kind from another: its buckets and words, its second key and the
// fields a record must have to be saved.
template <class T>
struct Traits;

template <>
struct Traits<domain::NodeService> {
  static constexpr CompanionKind kKind = {
      .primary = kNodeServicesBucket,
      .node_index = kServicesByNode,
      .second_index = kServicesByUnitName,
      .unique_second = true,
      .record = "node service",
      .index_owner = "node service",
      .second_word = "unit",
  };
  static std::string SecondKey(const domain::NodeService& s) { return s.SystemdUnitName; }
  static constexpr std::string_view kRequired =
      "node service id, node_id and systemd_unit_name are required";
};

template <>
struct Traits<domain::NodeRoute> {
  static constexpr CompanionKind kKind = {
      .primary = kNodeRoutesBucket,
      .node_index = kRoutesByNode,
      .second_index = kRoutesBySubnet,
      .unique_second = true,
      .record = "node route",
      .index_owner = "node route",
      .second_word = "subnet",
  };
  static std::string SecondKey(const domain::NodeRoute& r) { return r.RemoteSubnet; }
  static constexpr std::string_view kRequired =
      "node route id, node_id and remote_subnet are required";
};

// Many nodes can share one status, so this second index is not unique by status; the node id
// inside the key keeps their entries apart.
template <>
struct Traits<domain::NodeRuntimeState> {
  static constexpr CompanionKind kKind = {
      .primary = kNodeRuntimeStateBucket,
      .node_index = kRuntimeByNode,
      .second_index = kRuntimeByEffectiveStatus,
      .unique_second = false,
      .record = "node runtime state",
      .index_owner = "runtime",
      .second_word = "status",
  };
  static std::string SecondKey(const domain::NodeRuntimeState& s) {
    return runtimeStatusKey(s.EffectiveStatus, s.NodeID);
  }
  static constexpr std::string_view kRequired = "node runtime state id and node_id are required";
};

// The empty second_index marks a kind without a second index. reader() tests for it, and SecondKey
// then has nothing to supply but an empty string.
template <>
struct Traits<domain::MonitorPolicy> {
  static constexpr CompanionKind kKind = {
      .primary = kMonitorPoliciesBucket,
      .node_index = kMonitorPoliciesByNode,
      .second_index = "",
      .unique_second = false,
      .record = "monitor policy",
      .index_owner = "monitor policy",
      .second_word = "",
  };
  static std::string SecondKey(const domain::MonitorPolicy&) { return std::string(); }
  static constexpr std::string_view kRequired = "monitor policy id and node_id are required";
};

template <class T>
const ReadStored& reader() {
  using K = Traits<T>;
  // Built once per record type on the first call and kept until the program ends, so handing out a
  // reference is fine. A kind with a second index also gets the function that derives its second
  // key from a decoded record.
  static const ReadStored reader =
      K::kKind.second_index.empty()
          ? ReadStoredAs<T>(K::kKind)
          : ReadStoredAs<T>(K::kKind, [](const T& record) { return K::SecondKey(record); });
  return reader;
}

}  // namespace

// Status "up" and node "n1" give the five bytes "up\0n1". Without the separator, "a" with "bc" and
// "ab" with "c" would both become "abc" and collide.
std::string runtimeStatusKey(std::string_view effective_status, std::string_view node_id) {
  std::string key(effective_status);
  key.push_back('\0');
  key.append(node_id);
  return key;
}

template <class T>
base::Status CompanionRepository<T>::DeleteByNode(const base::ContextPtr& ctx,
                                                  std::string_view node_id) {
  return DeleteCompanionByNode(scope_, ctx, Traits<T>::kKind, node_id, reader<T>());
}

template <class T>
base::Result<T> CompanionRepository<T>::GetByNode(const base::ContextPtr& ctx,
                                                  std::string_view node_id) {
  // The record arrives as an owned string, so decoding can follow after the lookup has returned.
  ASSIGN_OR_RETURN(std::string raw, GetCompanionByNode(scope_, ctx, Traits<T>::kKind, node_id));
  return DecodeRecord<T>(raw, DecodeText(Traits<T>::kKind));
}

template <class T>
base::Result<RecordsByNode<T>> CompanionRepository<T>::ListByNode(const base::ContextPtr& ctx) {
  return ListCompanionsByNode<T>(scope_, ctx, Traits<T>::kKind);
}

template <class T>
base::Status CompanionRepository<T>::Save(const base::ContextPtr& ctx, const T& record) {
  using K = Traits<T>;
  std::string second = K::SecondKey(record);
  // An empty second key is refused only where it must be unique. A runtime state with no effective
  // status can still be saved: its key is then the NUL byte followed by the node id.
  const bool needs_second = K::kKind.unique_second;
  if (record.ID.empty() || record.NodeID.empty() || (needs_second && second.empty())) {
    return base::Fail(std::string(K::kRequired));
  }
  return SaveCompanion(
      scope_, ctx, K::kKind,
      CompanionWrite{record.ID, record.NodeID, std::move(second), base::json::Encode(record)},
      reader<T>());
}

// The member definitions live in this .cpp and the header declares these instantiations extern, so
// a kind left out here would fail to link. A further kind needs its Traits, a line here and an
// extern line in the header.
template class CompanionRepository<domain::NodeService>;
template class CompanionRepository<domain::NodeRoute>;
template class CompanionRepository<domain::NodeRuntimeState>;
template class CompanionRepository<domain::MonitorPolicy>;

}  // namespace kvstore
