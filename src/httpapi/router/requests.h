// Request bodies of the API, decoded strictly. In the update records an optional member is
// absent when its key is missing or null; a present key replaces the stored value, even with
// the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "usecase/nat/inputs.h"
#include "usecase/network/inputs.h"
#include "usecase/node/inputs.h"

namespace router {

// Plain texts keep no trace of whether a key was sent, which is enough for a create, where there
// is no stored value to preserve.
struct createRouteRequest {
  std::string remote_subnet, remote_gateway, route_apply_mode;
  static const base::json::Fields<createRouteRequest>& JsonFields();
};

// The initial values are all off or zero, and no other default is filled in here: a monitor left
// out of the body reaches the use case disabled, with interval 0.
struct createMonitorRequest {
  bool enabled = false;
  std::int64_t base_interval_sec = 0;
  std::int64_t max_restart_attempts = 0;
  bool dns_check_enabled = false, tcp_check_enabled = false, route_check_enabled = false;
  static const base::json::Fields<createMonitorRequest>& JsonFields();
};

struct createNodeRequest {
  std::string code, display_name, host, username, password, description;
  // Kept as 64 bits, so an out-of-range port is not cut down here: 70000 stays 70000, where a
  // 16-bit member would wrap it to 4464.
  std::int64_t sstp_port = 0;
  createRouteRequest route;
  createMonitorRequest monitor;
  static const base::json::Fields<createNodeRequest>& JsonFields();
  usecase::node::CreateInput ToInput() const;
};

struct updateRouteRequest {
  std::optional<std::string> remote_subnet, remote_gateway;
  static const base::json::Fields<updateRouteRequest>& JsonFields();
};

// The optional bool has three states: absent, false and true. Test presence with has_value() and
// read the flag through the dereferenced value, since the optional itself is true for a sent
// false.
struct updateMonitorRequest {
  std::optional<bool> enabled;
  std::optional<std::int64_t> base_interval_sec;
  static const base::json::Fields<updateMonitorRequest>& JsonFields();
};

struct updateNodeRequest {
  // Not optional like the other members: without a sent version it stays 0, and ToInput passes
  // that on. The change route has an answer of its own for the use case's version mismatch.
  std::int64_t version = 0;
  std::optional<std::string> code, display_name, description, host, username, password;
  std::optional<std::int64_t> sstp_port;
  // Optional at two levels: the record may be absent as a whole, or present with some of its own
  // members absent.
  std::optional<updateRouteRequest> route;
  std::optional<updateMonitorRequest> monitor;
  static const base::json::Fields<updateNodeRequest>& JsonFields();
  usecase::node::UpdateInput ToInput() const;
};

// Shared by the DELETE routes of nodes and of port forwards. It has no ToInput; those handlers
// build their inputs from the two members, so a new member must be added in both places.
struct archiveRequest {
  std::int64_t version = 0;
  std::string mode;
  static const base::json::Fields<archiveRequest>& JsonFields();
};

// One action on many nodes: the node ids.
struct BulkActionRequest {
  std::vector<std::string> node_ids;
  static const base::json::Fields<BulkActionRequest>& JsonFields();
};

// POST /api/v1/system/actions/restore: an exported document with its hash and signature (the
// export's answer as it stands), or the id of a history entry; the mode and whether only the
// plan is wanted.
struct RestoreRequest {
  base::json::RawJson document;
  std::string hash, signature, history_id, mode;
  bool dry_run = false;
  bool force = false;  // forwards that would cut the operator off are restored anyway
  static const base::json::Fields<RestoreRequest>& JsonFields();
};

// POST /api/v1/nodes/actions/import as a JSON object: the rows as CSV text or as a list of
// node create requests (each read on its own, so that one bad row spoils only itself).
struct ImportNodesRequest {
  std::optional<bool> dry_run;  // absent: true
  std::string csv;
  base::json::RawJson rows;
  static const base::json::Fields<ImportNodesRequest>& JsonFields();
};

// Port forwards.
struct createNATRuleRequest {
  std::string node_id, name, external_ip;
  std::int64_t external_port = 0;
  std::string protocol, destination_ip;
  std::int64_t destination_port = 0;
  std::string purpose, comment;
  bool enabled = false;
  bool force = false;  // store a forward that would cut the operator off anyway

  static const base::json::Fields<createNATRuleRequest>& JsonFields() {
    using R = createNATRuleRequest;
    using base::json::F;
    static const base::json::Fields<R> f = {
        F("node_id", &R::node_id),
        F("name", &R::name),
        F("external_ip", &R::external_ip),
        F("external_port", &R::external_port),
        F("protocol", &R::protocol),
        F("destination_ip", &R::destination_ip),
        F("destination_port", &R::destination_port),
        F("purpose", &R::purpose),
        F("comment", &R::comment),
        F("enabled", &R::enabled),
        F("force", &R::force),
    };
    return f;
  }
  usecase::nat::CreateInput ToInput() const {
    return {node_id,          name,    external_ip, external_port, protocol, destination_ip,
            destination_port, purpose, comment,     enabled,       force};
  }
};

struct updateNATRuleRequest {
  std::int64_t version = 0;
  std::optional<std::string> name, external_ip;
  std::optional<std::int64_t> external_port;
  std::optional<std::string> protocol, destination_ip;
  std::optional<std::int64_t> destination_port;
  std::optional<std::string> purpose, comment;
  std::optional<bool> enabled;
  bool force = false;  // as in createNATRuleRequest

  static const base::json::Fields<updateNATRuleRequest>& JsonFields() {
    using R = updateNATRuleRequest;
    using base::json::F;
    static const base::json::Fields<R> f = {
        F("version", &R::version),
        F("name", &R::name),
        F("external_ip", &R::external_ip),
        F("external_port", &R::external_port),
        F("protocol", &R::protocol),
        F("destination_ip", &R::destination_ip),
        F("destination_port", &R::destination_port),
        F("purpose", &R::purpose),
        F("comment", &R::comment),
        F("enabled", &R::enabled),
        F("force", &R::force),
    };
    return f;
  }
  usecase::nat::UpdateInput ToInput() const {
    return {version,          name,    external_ip, external_port, protocol, destination_ip,
            destination_port, purpose, comment,     enabled,       force};
  }
};

struct applyNATRequest {
  std::string reason;
  // Set (30 to 600): the host reverts the change unless it is confirmed within this many seconds.
  // Taken by the apply only: rollback-last, which reads the same body, refuses it.
  std::optional<std::int64_t> confirm_within_sec;
  static const base::json::Fields<applyNATRequest>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<applyNATRequest> f = {
        F("reason", &applyNATRequest::reason),
        F("confirm_within_sec", &applyNATRequest::confirm_within_sec)};
    return f;
  }
};

// The rollback to a named backup. Both texts are handed to the action as sent.
struct rollbackNATRequest {
  std::string reason, backup_path;
  static const base::json::Fields<rollbackNATRequest>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<rollbackNATRequest> f = {
        F("reason", &rollbackNATRequest::reason),
        F("backup_path", &rollbackNATRequest::backup_path),
    };
    return f;
  }
};

// Network access.
// PUT /api/v1/network/access-policy: the whole new policy; a missing key counts as empty.
struct updateNetworkAccessPolicyRequest {
  std::int64_t version = 0;
  bool enabled = false;
  std::string interface_name, access_mode, mode, scope, wifi_ssid, wifi_psk, wifi_country;
  std::int64_t wifi_channel = 0;
  std::string wifi_subnet, wifi_dhcp_start, wifi_dhcp_end;
  // Set (30 to 600): the saved policy is applied at once, with confirmation.
  std::optional<std::int64_t> confirm_within_sec;

  static const base::json::Fields<updateNetworkAccessPolicyRequest>& JsonFields() {
    using R = updateNetworkAccessPolicyRequest;
    using base::json::F;
    static const base::json::Fields<R> f = {
        F("version", &R::version),
        F("enabled", &R::enabled),
        F("interface_name", &R::interface_name),
        F("access_mode", &R::access_mode),
        F("mode", &R::mode),
        F("scope", &R::scope),
        F("wifi_ssid", &R::wifi_ssid),
        F("wifi_psk", &R::wifi_psk),
        F("wifi_country", &R::wifi_country),
        F("wifi_channel", &R::wifi_channel),
        F("wifi_subnet", &R::wifi_subnet),
        F("wifi_dhcp_start", &R::wifi_dhcp_start),
        F("wifi_dhcp_end", &R::wifi_dhcp_end),
        F("confirm_within_sec", &R::confirm_within_sec),
    };
    return f;
  }

  usecase::network::UpdateInput ToInput() const {
    return {.Version = version,
            .Enabled = enabled,
            .InterfaceName = interface_name,
            .AccessMode = access_mode,
            .Mode = mode,
            .Scope = scope,
            .WiFiSSID = wifi_ssid,
            .WiFiPSK = wifi_psk,
            .WiFiCountry = wifi_country,
            .WiFiChannel = wifi_channel,
            .WiFiSubnet = wifi_subnet,
            .WiFiDHCPStart = wifi_dhcp_start,
            .WiFiDHCPEnd = wifi_dhcp_end,
            .ApplyWithConfirmWithinSec = confirm_within_sec};
  }
};

// POST /api/v1/network/access-policy/apply.
struct applyNetworkAccessRequest {
  std::string reason;
  std::optional<std::int64_t> confirm_within_sec;  // as in applyNATRequest
  static const base::json::Fields<applyNetworkAccessRequest>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<applyNetworkAccessRequest> f = {
        F("reason", &applyNetworkAccessRequest::reason),
        F("confirm_within_sec", &applyNetworkAccessRequest::confirm_within_sec)};
    return f;
  }
};

// POST /api/v1/system/actions/confirm: the job of the change to confirm; empty confirms
// whatever waits.
struct ConfirmChangeRequest {
  std::string job_id;
  static const base::json::Fields<ConfirmChangeRequest>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<ConfirmChangeRequest> f = {
        F("job_id", &ConfirmChangeRequest::job_id)};
    return f;
  }
};

}  // namespace router
