// What the snapshot publisher needs of the remote configuration backend: one call that posts a
// signed snapshot of the desired configuration. The backend client implements it over HTTP(S);
// tests give the publisher a backend of their own. Implementations are safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "domain/nat_rule.h"
#include "domain/network_access.h"
#include "domain/node.h"

namespace usecase::port {

// One node of a snapshot with its stored companion records; a missing record is left out.
// Runtime states are not part of a snapshot.
struct SnapshotNode {
  domain::Node node;
  std::optional<domain::NodeService> service;
  std::optional<domain::NodeRoute> route;
  std::optional<domain::MonitorPolicy> monitor_policy;

  static const base::json::Fields<SnapshotNode>& JsonFields();
};

// The body posted to the backend, keys in this order. The records carry their secrets (node
// passwords, the Wi-Fi passphrase) as stored: the backend needs them.
struct SnapshotPublishRequest {
  std::string installation_id;
  std::string revision;
  base::Time created_at;
  std::string hash;       // SHA-256 of the hashed document, lower-case hex
  std::string signature;  // HMAC-SHA-256 of `hash`, lower-case hex; left out when empty
  std::string version;
  domain::NetworkAccessPolicy network_access_policy;
  std::vector<SnapshotNode> nodes;
  std::vector<domain::NATRule> nat_rules;

  static const base::json::Fields<SnapshotPublishRequest>& JsonFields();
};

// Asks for a snapshot of the desired configuration to go out in the background, after a
// successful change; returns at once and never fails the change (the snapshot publisher
// implements it). `reason` is one of the reasons below.
class SnapshotRequests {
 public:
  virtual ~SnapshotRequests() = default;
  virtual void PublishAsync(const std::string& reason) = 0;
};

// The reasons a change publishes with. Actions, applies, rollbacks and jobs do not publish.
namespace snapshot_reason {
inline constexpr char kNodeCreate[] = "node.create";
inline constexpr char kNodeUpdate[] = "node.update";
inline constexpr char kNodeArchive[] = "node.archive";
inline constexpr char kNodeDelete[] = "node.delete";
inline constexpr char kNATCreate[] = "nat.create";
inline constexpr char kNATUpdate[] = "nat.update";
inline constexpr char kNATArchive[] = "nat.archive";
inline constexpr char kAccessPolicyUpdate[] = "network.access_policy.update";
inline constexpr char kImportLive[] = "system.import_live";
inline constexpr char kRestore[] = "system.restore";  // a restore that changed something
}  // namespace snapshot_reason

class SnapshotBackend {
 public:
  virtual ~SnapshotBackend() = default;
  // Posts one snapshot. Fails with the backend's refusal or the transport's failure, in texts
  // that hold neither the body nor a credential.
  virtual base::Status PublishSnapshot(const base::ContextPtr& ctx,
                                       const SnapshotPublishRequest& request) = 0;
};

}  // namespace usecase::port
