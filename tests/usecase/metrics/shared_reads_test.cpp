// Scrapes that overlap share the agent's reads: the agent client over a real agent socket, the
// agent's node list and host figures slowed down so that every scrape asks while one call runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/memory/memory_executor.h"
#include "agent/server/command_server.h"
#include "hostlink/agent_client.h"
#include "support/store_env.h"
#include "telemetry/registry.h"
#include "usecase/metrics/scrape_service.h"

namespace usecase::metrics {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::ContextPtr kBg = base::Context::Background();

// The memory executor's node list and host figures, each call counted and held for a while.
class SlowReads final : public agent::NodeExecutor, public agent::AccessExecutor {
 public:
  std::atomic<int> node_lists{0}, metrics_reads{0};

  using NodeExecutor::ListNodes;
  base::Result<List<protocol::ManagedNode>> ListNodes(
      const Ctx& ctx, const protocol::ListNodesPayload& p) override {
    ++node_lists;
    std::this_thread::sleep_for(300ms);
    return memory_->ListNodes(ctx, p);
  }
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx) override {
    ++metrics_reads;
    std::this_thread::sleep_for(300ms);
    return memory_->GetHostMetrics(ctx);
  }
  base::Result<protocol::NodeStatusResult> GetNodeStatus(
      const Ctx& ctx, const protocol::GetNodeStatusPayload& p) override {
    return memory_->GetNodeStatus(ctx, p);
  }
  base::Result<protocol::NodeStatusResult> RunNodeCheck(
      const Ctx& ctx, const protocol::RunNodeCheckPayload& p) override {
    return memory_->RunNodeCheck(ctx, p);
  }
  base::Result<protocol::NodeLogsResult> GetNodeLogs(
      const Ctx& ctx, const protocol::GetNodeLogsPayload& p) override {
    return memory_->GetNodeLogs(ctx, p);
  }
  base::Result<protocol::NodeStatusResult> ControlNodeService(
      const Ctx& ctx, const protocol::NodeServiceActionPayload& p) override {
    return memory_->ControlNodeService(ctx, p);
  }
  base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const protocol::CreateNodePayload& p) override {
    return memory_->CreateNode(ctx, p);
  }
  base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const protocol::UpdateNodePayload& p) override {
    return memory_->UpdateNode(ctx, p);
  }
  base::Result<protocol::NodeStatusResult> DeleteNode(
      const Ctx& ctx, const protocol::DeleteNodePayload& p) override {
    return memory_->DeleteNode(ctx, p);
  }
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const protocol::ApplyNetworkAccessPayload& p) override {
    return memory_->ApplyNetworkAccess(ctx, p);
  }
  base::Result<List<protocol::NetworkInterface>> ListNetworkInterfaces(const Ctx& ctx) override {
    return memory_->ListNetworkInterfaces(ctx);
  }
  base::Result<List<std::string>> ListDefaultRouteInterfaces(const Ctx& ctx) override {
    return memory_->ListDefaultRouteInterfaces(ctx);
  }
  base::Result<List<protocol::ListeningSocket>> ListListeningPorts(const Ctx& ctx) override {
    return memory_->ListListeningPorts(ctx);
  }
  std::shared_ptr<agent::MemoryExecutor> memory() const { return memory_; }

 private:
  std::shared_ptr<agent::MemoryExecutor> memory_ = std::make_shared<agent::MemoryExecutor>();
};

TEST(SharedReadsTest, OverlappingScrapesShareOneNodeListAndOneHostRead) {
  const std::string socket =
      (fs::temp_directory_path() / ("metrics-shared-" + std::to_string(::getpid()) + ".sock"))
          .string();
  auto slow = std::make_shared<SlowReads>();
  auto server =
      agent::Server::New(std::make_shared<base::Logger>([](std::string_view) {}), socket,
                         agent::Executors{.nodes = slow,
                                          .nat = slow->memory(),
                                          .access = slow,
                                          .changes = slow->memory()});
  auto ctx = base::Context::WithCancel(kBg);
  std::thread serving([&] { (void)server->Run(ctx); });
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);

  telemetry::Registry registry;
  auto agent = hostlink::AgentClient::New(socket, hostlink::AgentClient::kCallTimeout,
                                          hostlink::AgentClient::kLateAfter, &registry);
  testsupport::StoreEnv env;
  ScrapeService service({.store = env.store, .nodes = agent, .host = agent});

  constexpr int kScrapes = 6;
  std::vector<std::thread> scrapes;
  std::atomic<int> answered{0};
  for (int i = 0; i < kScrapes; ++i) {
    scrapes.emplace_back([&] {
      auto page = service.Scrape(kBg);
      if (page && page->find("vpndeck_agent_up 1\n") != std::string::npos) ++answered;
    });
  }
  for (auto& t : scrapes) t.join();
  EXPECT_EQ(answered.load(), kScrapes);
  EXPECT_EQ(slow->node_lists.load(), 1);
  EXPECT_EQ(slow->metrics_reads.load(), 1);
  // The client timed one call of each, however many scrapes shared it.
  std::string text;
  registry.WriteText(text);
  EXPECT_NE(text.find("vpndeck_agent_call_duration_seconds_count{command=\"list-nodes\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("vpndeck_agent_call_duration_seconds_count{command=\"get-host-metrics\"} 1\n"),
      std::string::npos);

  ctx->Cancel();
  serving.join();
}

}  // namespace
}  // namespace usecase::metrics
