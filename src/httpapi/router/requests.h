// Request bodies of the API, decoded strictly. In the update records an optional member is
// absent when its key is missing or null; a present key replaces the stored value, even with
// the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "usecase/node/inputs.h"

namespace router {

struct createRouteRequest {
  std::string remote_subnet, remote_gateway, route_apply_mode;
  static const base::json::Fields<createRouteRequest>& JsonFields();
};

struct createMonitorRequest {
  bool enabled = false;
  std::int64_t base_interval_sec = 0;
  std::int64_t max_restart_attempts = 0;
  bool dns_check_enabled = false, tcp_check_enabled = false, route_check_enabled = false;
  static const base::json::Fields<createMonitorRequest>& JsonFields();
};

struct createNodeRequest {
  std::string code, display_name, host, username, password, description;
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

struct updateMonitorRequest {
  std::optional<bool> enabled;
  std::optional<std::int64_t> base_interval_sec;
  static const base::json::Fields<updateMonitorRequest>& JsonFields();
};

struct updateNodeRequest {
  std::int64_t version = 0;
  std::optional<std::string> code, display_name, description, host, username, password;
  std::optional<std::int64_t> sstp_port;
  std::optional<updateRouteRequest> route;
  std::optional<updateMonitorRequest> monitor;
  static const base::json::Fields<updateNodeRequest>& JsonFields();
  usecase::node::UpdateInput ToInput() const;
};

struct archiveRequest {
  std::int64_t version = 0;
  std::string mode;
  static const base::json::Fields<archiveRequest>& JsonFields();
};

}  // namespace router
