// The controller's route table: the JSON API under /api/v1/, the liveness answer at /healthz and
// the console page at every other GET path. Handlers are thin adapters: read the path, query or
// body, call one use-case operation with the request's context, map its error to a code and
// status, publish a snapshot after some changes, and answer in the API's envelopes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/http.h"
#include "usecase/port/backend.h"

namespace net {
class Router;
}

namespace usecase::system {
class QueryService;
class EventsQueryService;
class ImportService;
class DashboardQueryService;
}  // namespace usecase::system
namespace usecase::node {
class QueryService;
class LogsQueryService;
class CommandService;
class ActionService;
}  // namespace usecase::node
namespace usecase::nat {
class QueryService;
class CommandService;
class ActionService;
}  // namespace usecase::nat
namespace usecase::job {
class QueryService;
}
namespace usecase::network {
class QueryService;
class CommandService;
class ActionService;
}  // namespace usecase::network
namespace usecase::audit {
class QueryService;
}

namespace router {

// Publishes a snapshot of the desired configuration in the background; returns at once.
using SnapshotPublisher = usecase::port::SnapshotRequests;
namespace snapshot_reason = usecase::port::snapshot_reason;

// The services the handlers call. A service that is not set makes its routes answer 503
// "not_available".
// answer that way in this build.
struct Dependencies {
  std::shared_ptr<usecase::system::QueryService> SystemQuery;
  std::shared_ptr<usecase::system::EventsQueryService> SystemEventsQuery;
  std::shared_ptr<usecase::system::ImportService> SystemImport;
  std::shared_ptr<usecase::system::DashboardQueryService> DashboardQuery;
  std::shared_ptr<router::SnapshotPublisher> SnapshotPublisher;
  std::shared_ptr<usecase::node::QueryService> NodeQuery;
  std::shared_ptr<usecase::node::LogsQueryService> NodeLogsQuery;
  std::shared_ptr<usecase::node::CommandService> NodeCommand;
  std::shared_ptr<usecase::node::ActionService> NodeAction;
  std::shared_ptr<usecase::nat::QueryService> NATQuery;
  std::shared_ptr<usecase::nat::CommandService> NATCommand;
  std::shared_ptr<usecase::nat::ActionService> NATAction;
  std::shared_ptr<usecase::network::QueryService> NetworkQuery;
  std::shared_ptr<usecase::network::CommandService> NetworkCommand;
  std::shared_ptr<usecase::network::ActionService> NetworkAction;
  std::shared_ptr<usecase::job::QueryService> JobQuery;
  std::shared_ptr<usecase::audit::QueryService> AuditQuery;
  // Called after a route queued a job, so the dispatcher can start its pass at once.
  std::function<void()> OnJobQueued;
};

// The HTTP handler holding the route table, with the requests it answers without blocking.
net::Service New(Dependencies deps);

// Asks for a snapshot with `reason` when a publisher is set; the publishing routes call it after a
// successful change, before answering. Never blocks or fails.
void publishSnapshot(const Dependencies& deps, const std::string& reason);

// The live import route, POST /api/v1/system/actions/import-live (system_routes.cpp).
void registerSystemActionRoutes(net::Router& mux, const Dependencies& deps);

}  // namespace router
