// vpndeck's client of the agent's command protocol: one HTTP request per call over the
// agent's Unix socket, at most 15 seconds each, no retries and no logging. Safe for concurrent
// use; one client is shared by every service. It is vpndeck's implementation of the use
// cases' host interfaces (usecase/port/host.h): it sends the agent's wire records and translates
// the answers into the domain's host records (wire.h), so no wire record leaves this folder.
//
// Reads (the health check, list-* and get-* commands) go through a ReadGate (read_gate.h):
// identical reads share one call, at most kMaxReadsInFlight distinct ones run at once, and a
// call without an answer after kLateAfter lets its callers go and refuses new reads while it
// runs on to its time limit (usecase::port::ErrHostBusy, ErrHostLate): a stalled agent costs
// each caller at most kLateAfter before it takes its fallback. Commands that change the host
// come from the job dispatcher, one at a time, run on the caller's thread and are not gated.
//
// Given a registry, the client times every call it makes to the agent by command
// ("vpndeck_agent_call_duration_seconds"; a read shared by several callers is one call) and counts
// the failures by code ("vpndeck_agent_errors_total"): the agent's own error code, "transport"
// when no answer came, "unexpected_status" for an answer without one, "bad_answer" for one that
// cannot be read, and "busy" or "late" for each read the gate refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "usecase/port/change_host.h"
#include "usecase/port/host.h"
#include "usecase/port/host_busy.h"

namespace net {
class Client;
struct Request;
struct Response;
}  // namespace net

namespace telemetry {
class Counter;
class Histogram;
template <class M>
class Family;
class Registry;
}  // namespace telemetry

namespace hostlink {

class ReadGate;

class AgentClient final : public usecase::port::NodeHost,
                          public usecase::port::NATHost,
                          public usecase::port::AccessHost,
                          public usecase::port::HostStatus,
                          public usecase::port::ChangeHost,
                          public usecase::port::ListenerHost {
 public:
  using Ctx = base::ContextPtr;
  static constexpr std::chrono::seconds kCallTimeout{15};
  static constexpr int kMaxReadsInFlight = 8;
  static constexpr std::chrono::seconds kLateAfter{3};

  // Dials `socket_path` for every call; `timeout` bounds each whole call, `late_after` is when a
  // read counts as late (see ReadGate). `metrics`, when given, must outlive the client.
  static std::shared_ptr<AgentClient> New(
      std::string socket_path, std::chrono::steady_clock::duration timeout = kCallTimeout,
      std::chrono::steady_clock::duration late_after = kLateAfter,
      telemetry::Registry* metrics = nullptr);
  ~AgentClient() override;

  // GET /agent/v1/health: status and service, unchecked. Only status 200 counts.
  base::Result<usecase::port::AgentHealth> Health(const Ctx& ctx) override;

  base::Result<std::vector<domain::LiveNode>> ListNodes(const Ctx& ctx,
                                                        const std::string& request_id) override;
  base::Result<std::vector<domain::LiveNode>> ListNodesOf(
      const Ctx& ctx, const std::string& request_id,
      const std::vector<std::string>& node_ids) override;
  base::Result<std::vector<domain::LiveNATRule>> ListNATRules(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<domain::NATBackup>> ListNATBackups(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<domain::NetworkInterface>> ListNetworkInterfaces(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<std::string>> ListDefaultRouteInterfaces(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<domain::NATTableState> GetNATState(const Ctx& ctx,
                                                  const std::string& request_id) override;
  base::Result<domain::HostMetrics> GetHostMetrics(const Ctx& ctx,
                                                   const std::string& request_id) override;
  base::Result<domain::NodeLogs> GetNodeLogs(const Ctx& ctx, const std::string& request_id,
                                             const std::string& node_id,
                                             const std::string& unit_name,
                                             const std::string& source,
                                             std::int64_t limit) override;
  base::Result<domain::NodeUnitStatus> RunNodeCheck(const Ctx& ctx, const std::string& request_id,
                                                    const std::string& node_id,
                                                    const std::string& unit_name) override;
  base::Result<domain::NodeUnitStatus> ControlNodeService(const Ctx& ctx,
                                                          const std::string& request_id,
                                                          const std::string& node_id,
                                                          const std::string& unit_name,
                                                          const std::string& action) override;
  base::Result<domain::NATApplyOutcome> ApplyNAT(const Ctx& ctx, const std::string& request_id,
                                                 const std::string& snapshot_id,
                                                 const std::string& render,
                                                 const std::string& apply_mode,
                                                 std::int64_t confirm_within_sec) override;
  base::Result<domain::NATApplyOutcome> RollbackNAT(const Ctx& ctx, const std::string& request_id,
                                                    const std::string& backup_path) override;
  base::Result<domain::AccessApplyOutcome> ApplyNetworkAccess(
      const Ctx& ctx, const std::string& request_id,
      const domain::AccessApplyRequest& request) override;
  base::Result<domain::NodeUnitStatus> CreateNode(const Ctx& ctx, const std::string& request_id,
                                                  const domain::NodeUnitChange& change) override;
  base::Result<domain::NodeUnitStatus> UpdateNode(const Ctx& ctx, const std::string& request_id,
                                                  const domain::NodeUnitChange& change) override;
  base::Result<domain::NodeUnitStatus> DeleteNode(const Ctx& ctx, const std::string& request_id,
                                                  const std::string& node_id,
                                                  const std::string& unit_name) override;
  // confirm-apply is a change: it runs on the caller's thread, not through the read gate.
  base::Result<usecase::port::HostChangeOutcome> ConfirmApply(
      const Ctx& ctx, const std::string& request_id, const std::string& change_id) override;
  base::Result<usecase::port::HostPendingChange> GetPendingChange(
      const Ctx& ctx, const std::string& request_id) override;
  base::Result<std::vector<usecase::port::ListeningSocket>> ListListeningPorts(
      const Ctx& ctx, const std::string& request_id) override;

 private:
  AgentClient(std::unique_ptr<net::Client> http, std::chrono::steady_clock::duration late_after,
              telemetry::Registry* metrics);
  // Sends the command (list-/get- commands through the read gate) and gives the agent's answer.
  base::Result<std::shared_ptr<const net::Response>> send(const Ctx& ctx, const std::string& name,
                                                          const std::string& request_id,
                                                          const std::string& payload_json);
  // The command's result decoded as the wire record W, translated for the use cases.
  template <class W, class P>
  auto call(const Ctx& ctx, const std::string& name, const std::string& request_id,
            const P& payload);

  // Sends `req` and times it; counts a failure without an answer or with an error status.
  base::Result<net::Response> roundTrip(const Ctx& ctx, const std::string& command,
                                        const net::Request& req);
  void countError(std::string_view code);
  // A gated read's refusal is counted as "busy" or "late".
  void countRefusal(const base::Error& err);

  std::unique_ptr<net::Client> http_client_;
  std::unique_ptr<ReadGate> reads_;
  telemetry::Family<telemetry::Histogram>* call_seconds_ = nullptr;
  telemetry::Family<telemetry::Counter>* errors_ = nullptr;
};

}  // namespace hostlink
