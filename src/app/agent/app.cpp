#include "app/agent/app.h"

#include "agent/system/command_runner.h"
#include "agent/server/command_server.h"
#include "agent/memory/memory_executor.h"
#include "agent/system/system_executor.h"
#include "base/strings.h"

namespace hostkeep {

agent::Executors ChooseExecutor(const config::AgentConfig& cfg,
                                std::shared_ptr<const base::Logger> logger) {
  if (base::EqualFoldAscii(cfg.ExecutorMode, "memory")) {
    return agent::Executors::Of(std::make_shared<agent::MemoryExecutor>(nullptr, cfg.ConfirmSecond));
  }
  return agent::NewSystemExecutor(
      agent::SystemExecutorConfig{.SystemdUnitsDir = cfg.SystemdUnitsDir,
                                  .MonitorConfigDir = cfg.MonitorConfigDir,
                                  .ManagedStateDir = cfg.ManagedStateDir,
                                  .ConfirmSecond = cfg.ConfirmSecond,
                                  .Logger = std::move(logger)},
      std::make_shared<agent::ExecRunner>());
}

base::Status App::Run(const base::ContextPtr& ctx) {
  config::AgentConfig cfg = config::LoadAgent();
  auto server = agent::Server::New(logger_, cfg.SocketPath, ChooseExecutor(cfg, logger_));
  std::vector<std::string> unknown;
  agent::PeerPolicy peers = agent::PeerPolicy::Parse(cfg.AllowedUsers, &unknown);
  // Unknown names are only warned about; the agent still starts with the policy parsed from the
  // list.
  for (const std::string& name : unknown) {
    logger_->Warn("HOSTKEEP_ALLOWED_USERS names no user of this host", {{"user", name}});
  }
  if (peers.AllowsEveryone()) {
    logger_->Warn("every local user may command the agent (HOSTKEEP_ALLOWED_USERS has \"*\")");
  }
  // Installed before Run so that the policy is in place from the first connection. The policy is
  // moved away here, so AllowsEveryone has to be asked earlier.
  server->AcceptPeers(std::move(peers));
  return server->Run(ctx);
}

}  // namespace hostkeep
