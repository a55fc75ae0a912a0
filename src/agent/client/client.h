// The controller's client of the agent's command protocol: one HTTP request per call over the
// agent's Unix socket, at most 15 seconds each, no retries and no logging. Safe for concurrent
// use; one client is shared by every service. It is the controller's implementation of the use
// cases' host interfaces (usecase/port/host.h).
//
// Reads (the health check, list-* and get-* commands) are bounded: at most kMaxReadsInFlight
// wait for the agent at once, and a read beyond that fails at once with
// usecase::port::ErrHostBusy (answered 503), so a stalled agent holds a bounded number of API
// requests and the rest take their fallbacks.
// Commands that change the host come from the job dispatcher, one at a time, and are not bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/protocol/records.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "usecase/port/host.h"
#include "usecase/port/host_busy.h"

namespace net {
class Client;
struct Response;
}

namespace agentclient {

using HealthResponse = usecase::port::AgentHealth;

class Client final : public usecase::port::NodeHost,
                     public usecase::port::NATHost,
                     public usecase::port::AccessHost,
                     public usecase::port::HostStatus {
 public:
  using Ctx = base::ContextPtr;
  static constexpr std::chrono::seconds kCallTimeout{15};
  static constexpr int kMaxReadsInFlight = 16;

  // Dials `socketPath` for every call; `timeout` bounds each whole call.
  static std::shared_ptr<Client> New(std::string socket_path,
                                     std::chrono::steady_clock::duration timeout = kCallTimeout);
  ~Client() override;

  // GET /agent/v1/health: status and service, unchecked. Only status 200 counts.
  base::Result<HealthResponse> Health(const Ctx& ctx) override;

  base::Result<std::vector<protocol::ManagedNode>> ListNodes(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<protocol::NATRule>> ListNATRules(const Ctx& ctx,
                                                            const std::string& request_id) override;
  base::Result<std::vector<protocol::NATBackup>> ListNATBackups(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<protocol::NetworkInterface>> ListNetworkInterfaces(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<std::string>> ListDefaultRouteInterfaces(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<protocol::NATStateResult> GetNATState(const Ctx& ctx,
                                                     const std::string& request_id) override;
  base::Result<protocol::HostMetricsResult> GetHostMetrics(const Ctx& ctx,
                                                           const std::string& request_id) override;
  base::Result<protocol::NodeLogsResult> GetNodeLogs(const Ctx& ctx, const std::string& request_id,
                                                     const std::string& node_id,
                                                     const std::string& unit_name,
                                                     const std::string& source,
                                                     std::int64_t limit) override;
  base::Result<protocol::NodeStatusResult> RunNodeCheck(const Ctx& ctx,
                                                        const std::string& request_id,
                                                        const std::string& node_id,
                                                        const std::string& unit_name) override;
  base::Result<protocol::NodeStatusResult> ControlNodeService(const Ctx& ctx,
                                                              const std::string& request_id,
                                                              const std::string& node_id,
                                                              const std::string& unit_name,
                                                              const std::string& action) override;
  base::Result<protocol::NATApplyResult> ApplyNAT(const Ctx& ctx, const std::string& request_id,
                                                  const std::string& snapshot_id,
                                                  const std::string& render,
                                                  const std::string& apply_mode) override;
  base::Result<protocol::NATApplyResult> RollbackNAT(const Ctx& ctx, const std::string& request_id,
                                                     const std::string& backup_path) override;
  base::Result<protocol::NetworkAccessApplyResult> ApplyNetworkAccess(
      const Ctx& ctx, const std::string& request_id,
      const protocol::ApplyNetworkAccessPayload& payload) override;
  base::Result<protocol::NodeStatusResult> CreateNode(
      const Ctx& ctx, const std::string& request_id, const std::string& node_id,
      const std::string& unit_name, const std::string& unit_render,
      const std::string& remote_subnet, const std::string& remote_gateway,
      const std::string& monitor_config_render) override;
  base::Result<protocol::NodeStatusResult> UpdateNode(
      const Ctx& ctx, const std::string& request_id,
      const protocol::UpdateNodePayload& payload) override;
  base::Result<protocol::NodeStatusResult> DeleteNode(const Ctx& ctx, const std::string& request_id,
                                                      const std::string& node_id,
                                                      const std::string& unit_name) override;

  // The generic call behind every typed method: sends `payloadJSON` as the command's payload
  // and gives the result's JSON text ("" when the answer had none).
  base::Result<std::string> command(const Ctx& ctx, const std::string& name,
                                    const std::string& request_id, const std::string& payload_json);

 private:
  explicit Client(std::unique_ptr<net::Client> http);
  // Sends the command (taking a read slot for list-/get- commands) and gives the agent's answer.
  base::Result<net::Response> send(const Ctx& ctx, const std::string& name,
                                   const std::string& request_id, const std::string& payload_json);
  template <class R, class P>
  base::Result<R> call(const Ctx& ctx, const std::string& name, const std::string& request_id,
                       const P& payload);

  std::unique_ptr<net::Client> http_client_;
  std::atomic<int> reads_in_flight_{0};
};

}  // namespace agentclient
