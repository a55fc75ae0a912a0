// The services the API's routes call, handed over once by the wiring. Every one must be set: a
// route has no answer of its own for a service that is not there. The one exception is the
// metrics page: without it, /metrics is not served.
#pragma once

#include <memory>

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
namespace usecase::safeguard {
class ConfirmService;
}
namespace usecase::token {
class TokenService;
}
namespace usecase::metrics {
class ScrapeService;
}
namespace usecase::traffic {
class QueryService;
}
namespace usecase::recovery {
class ExportService;
class RestoreService;
}  // namespace usecase::recovery
namespace usecase::history {
class HistoryQuery;
}
namespace usecase::bulkimport {
class NodeImportService;
}

namespace router {

struct Dependencies {
  std::shared_ptr<usecase::system::QueryService> SystemQuery;
  std::shared_ptr<usecase::system::EventsQueryService> SystemEventsQuery;
  std::shared_ptr<usecase::system::ImportService> SystemImport;
  std::shared_ptr<usecase::system::DashboardQueryService> DashboardQuery;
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
  // The change that waits for confirmation.
  std::shared_ptr<usecase::safeguard::ConfirmService> Confirm;
  std::shared_ptr<usecase::token::TokenService> Tokens;
  std::shared_ptr<usecase::metrics::ScrapeService> Metrics;  // may be null
  std::shared_ptr<usecase::traffic::QueryService> TrafficQuery;
  std::shared_ptr<usecase::recovery::ExportService> Export;
  std::shared_ptr<usecase::recovery::RestoreService> Restore;
  std::shared_ptr<usecase::history::HistoryQuery> History;
  std::shared_ptr<usecase::bulkimport::NodeImportService> NodeImport;
};

}  // namespace router
