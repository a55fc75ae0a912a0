#include "app/agent/app.h"

#include "agent/server/command_runner.h"
#include "agent/server/command_server.h"
#include "agent/server/memory_executor.h"
#include "agent/system/system_executor.h"
#include "base/strings.h"

namespace agentapp {

agent::Executors ChooseExecutor(const config::AgentConfig& cfg) {
  if (base::EqualFoldAscii(cfg.ExecutorMode, "memory")) {
    return agent::Executors::Of(std::make_shared<agent::MemoryExecutor>());
  }
  return agent::NewSystemExecutor(
      agent::SystemExecutorConfig{.SystemdUnitsDir = cfg.SystemdUnitsDir,
                                  .MonitorConfigDir = cfg.MonitorConfigDir,
                                  .ManagedStateDir = cfg.ManagedStateDir},
      std::make_shared<agent::ExecRunner>());
}

base::Status App::Run(const base::ContextPtr& ctx) {
  config::AgentConfig cfg = config::LoadAgent();
  auto server = agent::Server::New(logger_, cfg.SocketPath, ChooseExecutor(cfg));
  return server->Run(ctx);
}

}  // namespace agentapp
