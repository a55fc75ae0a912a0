/*
 * Tells the JSON codec which key belongs to which member of a snapshot request and of the nodes
 * inside it. The order of the entries is the key order of the posted body, so moving one changes
 * the document.
 */
#include "usecase/port/backend.h"

namespace usecase::port {

using base::json::F;
using base::json::Presence;

const base::json::Fields<SnapshotNode>& SnapshotNode::JsonFields() {
  static const base::json::Fields<SnapshotNode> f = {
      F("node", &SnapshotNode::node),
      F("service", &SnapshotNode::service, Presence::kOmitEmpty),
      F("route", &SnapshotNode::route, Presence::kOmitEmpty),
      F("monitor_policy", &SnapshotNode::monitor_policy, Presence::kOmitEmpty),
  };
  return f;
}

const base::json::Fields<SnapshotPublishRequest>& SnapshotPublishRequest::JsonFields() {
  using R = SnapshotPublishRequest;
  // A function-local static is built once, on the first call, even when several threads make that
  // call together.
  static const base::json::Fields<R> f = {
      F("installation_id", &R::installation_id),
      F("revision", &R::revision),
      F("created_at", &R::created_at),
      F("hash", &R::hash),
      F("signature", &R::signature, Presence::kOmitEmpty),
      F("version", &R::version),
      F("network_access_policy", &R::network_access_policy),
      F("nodes", &R::nodes),
      F("nat_rules", &R::nat_rules),
  };
  return f;
}

}  // namespace usecase::port
