#include "httpapi/router/requests.h"

namespace router {

using base::json::F;
using base::json::Fields;

const Fields<createRouteRequest>& createRouteRequest::JsonFields() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes that first initialization safe between threads.
  static const Fields<createRouteRequest> f = {
      F("remote_subnet", &createRouteRequest::remote_subnet),
      F("remote_gateway", &createRouteRequest::remote_gateway),
      F("route_apply_mode", &createRouteRequest::route_apply_mode),
  };
  return f;
}

const Fields<createMonitorRequest>& createMonitorRequest::JsonFields() {
  using M = createMonitorRequest;
  static const Fields<M> f = {
      F("enabled", &M::enabled),
      F("base_interval_sec", &M::base_interval_sec),
      F("max_restart_attempts", &M::max_restart_attempts),
      F("dns_check_enabled", &M::dns_check_enabled),
      F("tcp_check_enabled", &M::tcp_check_enabled),
      F("route_check_enabled", &M::route_check_enabled),
  };
  return f;
}

const Fields<createNodeRequest>& createNodeRequest::JsonFields() {
  using R = createNodeRequest;
  static const Fields<R> f = {
      F("code", &R::code),
      F("display_name", &R::display_name),
      F("host", &R::host),
      F("username", &R::username),
      F("password", &R::password),
      F("description", &R::description),
      F("sstp_port", &R::sstp_port),
      F("route", &R::route),
      F("monitor", &R::monitor),
  };
  return f;
}

usecase::node::CreateInput createNodeRequest::ToInput() const {
  usecase::node::CreateInput in;
  in.Code = code;
  in.DisplayName = display_name;
  in.Host = host;
  in.SSTPPort = sstp_port;
  in.Username = username;
  in.Password = password;
  in.Description = description;
  // The nested records are plain members, so a route left out and a route of empty texts give the
  // same input.
  in.Route.RemoteSubnet = route.remote_subnet;
  in.Route.RemoteGateway = route.remote_gateway;
  in.Route.RouteApplyMode = route.route_apply_mode;
  in.Monitor.Enabled = monitor.enabled;
  in.Monitor.BaseIntervalSec = monitor.base_interval_sec;
  in.Monitor.MaxRestartAttempts = monitor.max_restart_attempts;
  in.Monitor.DNSCheckEnabled = monitor.dns_check_enabled;
  in.Monitor.TCPCheckEnabled = monitor.tcp_check_enabled;
  in.Monitor.RouteCheckEnabled = monitor.route_check_enabled;
  return in;
}

const Fields<updateRouteRequest>& updateRouteRequest::JsonFields() {
  // There is no route_apply_mode row here: that key belongs to the create body only.
  static const Fields<updateRouteRequest> f = {
      F("remote_subnet", &updateRouteRequest::remote_subnet),
      F("remote_gateway", &updateRouteRequest::remote_gateway),
  };
  return f;
}

const Fields<updateMonitorRequest>& updateMonitorRequest::JsonFields() {
  // Of the create body's six monitor settings only these two can be changed through an update.
  static const Fields<updateMonitorRequest> f = {
      F("enabled", &updateMonitorRequest::enabled),
      F("base_interval_sec", &updateMonitorRequest::base_interval_sec),
  };
  return f;
}

const Fields<updateNodeRequest>& updateNodeRequest::JsonFields() {
  using R = updateNodeRequest;
  static const Fields<R> f = {
      F("version", &R::version),
      F("code", &R::code),
      F("display_name", &R::display_name),
      F("description", &R::description),
      F("host", &R::host),
      F("username", &R::username),
      F("password", &R::password),
      F("sstp_port", &R::sstp_port),
      F("route", &R::route),
      F("monitor", &R::monitor),
  };
  return f;
}

usecase::node::UpdateInput updateNodeRequest::ToInput() const {
  usecase::node::UpdateInput in;
  in.Version = version;
  in.Code = code;
  in.DisplayName = display_name;
  in.Description = description;
  in.Host = host;
  in.Username = username;
  in.Password = password;
  in.SSTPPort = sstp_port;
  // This tests whether the record was sent. A body with only remote_gateway in its route gives an
  // engaged Route whose subnet is absent, while a body without a route leaves in.Route untouched.
  if (route) {
    // The values go by position and both have the same type, so swapping them would still compile.
    in.Route = usecase::node::UpdateRouteInput{route->remote_subnet, route->remote_gateway};
  }
  // Presence again, not the enabled flag: a monitor sent with enabled false must pass this test,
  // or monitoring could not be turned off.
  if (monitor) {
    in.Monitor = usecase::node::UpdateMonitorInput{monitor->enabled, monitor->base_interval_sec};
  }
  return in;
}

const Fields<BulkActionRequest>& BulkActionRequest::JsonFields() {
  static const Fields<BulkActionRequest> f = {F("node_ids", &BulkActionRequest::node_ids)};
  return f;
}

const Fields<archiveRequest>& archiveRequest::JsonFields() {
  static const Fields<archiveRequest> f = {
      F("version", &archiveRequest::version),
      F("mode", &archiveRequest::mode),
  };
  return f;
}

const Fields<RestoreRequest>& RestoreRequest::JsonFields() {
  using R = RestoreRequest;
  static const Fields<R> f = {
      F("document", &R::document),
      F("hash", &R::hash),
      F("signature", &R::signature),
      F("history_id", &R::history_id),
      F("mode", &R::mode),
      F("dry_run", &R::dry_run),
      F("force", &R::force),
  };
  return f;
}

const Fields<ImportNodesRequest>& ImportNodesRequest::JsonFields() {
  using R = ImportNodesRequest;
  static const Fields<R> f = {
      F("dry_run", &R::dry_run),
      F("csv", &R::csv),
      F("rows", &R::rows),
  };
  return f;
}

}  // namespace router
