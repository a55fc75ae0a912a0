#include "httpapi/api_services.h"

#include "usecase/audit/query_service.h"
#include "usecase/bulkimport/import_service.h"
#include "usecase/history/query_service.h"
#include "usecase/job/query_service.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/nat/query_service.h"
#include "usecase/network/action_service.h"
#include "usecase/network/command_service.h"
#include "usecase/network/query_service.h"
#include "usecase/node/action_service.h"
#include "usecase/node/command_service.h"
#include "usecase/node/logs_query_service.h"
#include "usecase/node/query_service.h"
#include "usecase/safeguard/confirm_service.h"
#include "usecase/safeguard/forward_guard.h"
#include "usecase/recovery/export_service.h"
#include "usecase/recovery/restore_service.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/import_service.h"
#include "usecase/system/query_service.h"
#include "usecase/traffic/query_service.h"
#include "usecase/token/token_service.h"

namespace testsupport {

router::Dependencies AllServices(StoreEnv& env, std::shared_ptr<FakeHost> host,
                                 std::shared_ptr<const base::Clock> clock,
                                 std::shared_ptr<usecase::port::ChangeNotices> notices,
                                 std::shared_ptr<usecase::port::NATHost> nat) {
  namespace uc = usecase;
  if (!nat) nat = host;
  auto store = env.store;
  router::Dependencies d;
  d.SystemQuery = std::make_shared<uc::system::QueryService>(env.info, host, clock);
  d.SystemEventsQuery = std::make_shared<uc::system::EventsQueryService>(store);
  d.SystemImport = std::make_shared<uc::system::ImportService>(store, host, nat, clock, notices);
  d.DashboardQuery = std::make_shared<uc::system::DashboardQueryService>(store, host);
  d.NodeQuery = std::make_shared<uc::node::QueryService>(store, host, nat, clock);
  d.NodeLogsQuery = std::make_shared<uc::node::LogsQueryService>(store, host);
  d.NodeCommand = std::make_shared<uc::node::CommandService>(store, clock, notices);
  d.NodeAction = std::make_shared<uc::node::ActionService>(store, clock, notices);
  auto guard = std::make_shared<uc::safeguard::ForwardGuard>(kControllerPort, host);
  d.NATQuery = std::make_shared<uc::nat::QueryService>(store, nat, host, clock, guard);
  d.NATCommand =
      std::make_shared<uc::nat::CommandService>(store, nat, host, clock, notices, guard);
  d.NATAction = std::make_shared<uc::nat::ActionService>(store, clock, notices);
  d.NetworkQuery = std::make_shared<uc::network::QueryService>(store, host, host, clock);
  d.NetworkCommand = std::make_shared<uc::network::CommandService>(store, clock, notices);
  d.NetworkAction = std::make_shared<uc::network::ActionService>(store, clock, notices);
  d.JobQuery = std::make_shared<uc::job::QueryService>(store);
  d.AuditQuery = std::make_shared<uc::audit::QueryService>(store);
  d.Confirm = std::make_shared<uc::safeguard::ConfirmService>(store, host, clock, notices);
  d.Tokens = std::make_shared<uc::token::TokenService>(store, clock, "");
  d.TrafficQuery = std::make_shared<uc::traffic::QueryService>(store, clock);
  d.Export = std::make_shared<uc::recovery::ExportService>(
      store, clock, uc::recovery::DocumentSettings{.installation_id = "test-installation"});
  d.Restore = std::make_shared<uc::recovery::RestoreService>(store, clock, "", notices);
  d.History = std::make_shared<uc::history::HistoryQuery>(store, clock, "test-installation");
  d.NodeImport = std::make_shared<uc::bulkimport::NodeImportService>(store, clock, notices);
  return d;
}

}  // namespace testsupport
