#include "app/agent/app.h"

#include "agent/server/command_server.h"
#include "agent/server/memory_executor.h"
#include "agent/server/unavailable_executor.h"
#include "base/strings.h"

namespace agentapp {

std::shared_ptr<agent::Executor> ChooseExecutor(const config::AgentConfig& cfg) {
  if (base::EqualFoldAscii(cfg.ExecutorMode, "memory")) {
    return std::make_shared<agent::MemoryExecutor>();
  }
  return std::make_shared<agent::UnavailableExecutor>();
}

base::Status App::Run(const base::ContextPtr& ctx) {
  config::AgentConfig cfg = config::LoadAgent();
  auto executor = ChooseExecutor(cfg);
  if (dynamic_cast<agent::UnavailableExecutor*>(executor.get()) != nullptr) {
    logger_->Warn("host executor not available in this build; every command will be refused",
                  {{"executor", cfg.ExecutorMode}});
  }
  auto server = agent::Server::New(logger_, cfg.SocketPath, executor);
  return server->Run(ctx);
}

}  // namespace agentapp
