// An in-process host for the use-case tests: implements every host interface of the use cases
// (usecase/port/host.h) without a socket. It keeps the node units it was told to create, answers
// with plausible unit states, records every node change, and lets a test script answers, fail
// calls, hold node changes until released, or take the whole host down. An access apply with
// confirmation answers the revert time FakeRevertAt gives (fake_nat_host.h); what became of a
// change that waits is whatever the test scripts with SetPendingChange.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "usecase/port/change_host.h"
#include "usecase/port/host.h"

namespace testsupport {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms);

// One node change as the host received it.
struct HostCall {
  std::string Command;  // create-node, update-node, delete-node, control-node-service, ...
  std::string NodeID, UnitName, Action;
  std::string PreviousNodeID, PreviousUnitName;
  std::string UnitRender, MonitorConfigRender;
  std::string RemoteSubnet, RemoteGateway;
};

// What get-node-logs was asked.
struct LogsRequest {
  std::string NodeID, UnitName, Source;
  std::int64_t Limit = 0;
};

class FakeHost final : public usecase::port::NodeHost,
                       public usecase::port::NATHost,
                       public usecase::port::AccessHost,
                       public usecase::port::HostStatus,
                       public usecase::port::ChangeHost,
                       public usecase::port::ListenerHost {
 public:
  // The PPP interface of every unit this host brings up.
  static constexpr const char* kInterface = "ppp-fake";

  // --- scripting ---
  void SetNodes(std::vector<domain::LiveNode> nodes);
  void SetNATRules(std::vector<domain::LiveNATRule> rules);
  void FailNATRules(bool fail);
  void FailMetrics(bool fail);
  // Every call fails with "host unreachable" while down.
  void SetDown(bool down);
  // Fails every node change with this text while set.
  void FailWith(std::optional<std::string> message);
  // While held, node changes wait until Release() or the end of their context.
  void Hold();
  void Release();
  // Replaces the answer of run-node-check.
  void CheckAnswers(domain::NodeUnitStatus r);

  // --- access scripting and looking ---
  // What list-network-interfaces and list-default-route-interfaces answer (empty lists at first).
  void SetInterfaces(std::vector<domain::NetworkInterface> interfaces);
  void SetDefaultRoutes(std::vector<std::string> names);
  // Fails every apply-network-access with this text while set.
  void FailAccessWith(std::optional<std::string> message);
  // Runs `hook` inside every apply-network-access, before it answers (to change the store while
  // an apply is under way).
  void OnAccessApply(std::function<void()> hook);
  // Every apply-network-access payload received, failed ones included, with its request id.
  std::vector<std::pair<std::string, domain::AccessApplyRequest>> AccessApplies() const;
  int InterfaceListings() const;

  // --- changes that wait, and listening sockets ---
  // What get-pending-change answers (nothing at first).
  void SetPendingChange(usecase::port::HostPendingChange pending);
  // What confirm-apply answers for the change it is asked about ("confirmed" at first).
  void SetConfirmOutcome(std::string outcome);
  // The change ids confirm-apply was asked about.
  std::vector<std::string> Confirms() const;
  // What list-listening-ports answers (none at first); fails while `fail`.
  void SetListeners(std::vector<usecase::port::ListeningSocket> listeners, bool fail = false);

  // --- looking ---
  std::vector<HostCall> Calls() const;
  // How many times list-nodes was asked, failed asks included.
  int NodeListings() const;
  std::optional<LogsRequest> LastLogsRequest() const;
  int InFlight() const { return in_flight_.load(); }
  int MaxInFlight() const { return max_in_flight_.load(); }

  // --- NodeHost ---
  base::Result<std::vector<domain::LiveNode>> ListNodes(const usecase::port::Ctx&,
                                                             const std::string&) override;
  base::Result<domain::NodeLogs> GetNodeLogs(const usecase::port::Ctx&, const std::string&,
                                                     const std::string& node_id,
                                                     const std::string& unit_name,
                                                     const std::string& source,
                                                     std::int64_t limit) override;
  base::Result<domain::NodeUnitStatus> RunNodeCheck(const usecase::port::Ctx& ctx,
                                                        const std::string&,
                                                        const std::string& node_id,
                                                        const std::string& unit_name) override;
  base::Result<domain::NodeUnitStatus> ControlNodeService(const usecase::port::Ctx& ctx,
                                                              const std::string&,
                                                              const std::string& node_id,
                                                              const std::string& unit_name,
                                                              const std::string& action) override;
  base::Result<domain::NodeUnitStatus> CreateNode(const usecase::port::Ctx& ctx,
                                                  const std::string&,
                                                  const domain::NodeUnitChange& change) override;
  base::Result<domain::NodeUnitStatus> UpdateNode(const usecase::port::Ctx& ctx,
                                                  const std::string&,
                                                  const domain::NodeUnitChange& change) override;
  base::Result<domain::NodeUnitStatus> DeleteNode(const usecase::port::Ctx& ctx,
                                                      const std::string&,
                                                      const std::string& node_id,
                                                      const std::string& unit_name) override;

  // --- NATHost ---
  base::Result<std::vector<domain::LiveNATRule>> ListNATRules(const usecase::port::Ctx&,
                                                            const std::string&) override;
  base::Result<std::vector<domain::NATBackup>> ListNATBackups(const usecase::port::Ctx&,
                                                                const std::string&) override;
  base::Result<domain::NATTableState> GetNATState(const usecase::port::Ctx&,
                                                     const std::string&) override;
  base::Result<domain::NATApplyOutcome> ApplyNAT(const usecase::port::Ctx&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  const std::string&, std::int64_t) override;
  base::Result<domain::NATApplyOutcome> RollbackNAT(const usecase::port::Ctx&, const std::string&,
                                                     const std::string&) override;

  // --- AccessHost ---
  base::Result<std::vector<domain::NetworkInterface>> ListNetworkInterfaces(
      const usecase::port::Ctx&, const std::string&) override;
  base::Result<std::vector<std::string>> ListDefaultRouteInterfaces(const usecase::port::Ctx&,
                                                                    const std::string&) override;
  base::Result<domain::AccessApplyOutcome> ApplyNetworkAccess(
      const usecase::port::Ctx&, const std::string&,
      const domain::AccessApplyRequest&) override;

  // --- ChangeHost, ListenerHost ---
  base::Result<usecase::port::HostChangeOutcome> ConfirmApply(const usecase::port::Ctx&,
                                                              const std::string&,
                                                              const std::string& change_id) override;
  base::Result<usecase::port::HostPendingChange> GetPendingChange(const usecase::port::Ctx&,
                                                                  const std::string&) override;
  base::Result<std::vector<usecase::port::ListeningSocket>> ListListeningPorts(
      const usecase::port::Ctx&, const std::string&) override;

  // --- HostStatus ---
  base::Result<usecase::port::AgentHealth> Health(const usecase::port::Ctx&) override;
  base::Result<domain::HostMetrics> GetHostMetrics(const usecase::port::Ctx&,
                                                           const std::string&) override;

 private:
  // Records the call, waits while held, and fails when told to; then runs `change` under the
  // lock.
  base::Result<domain::NodeUnitStatus> change(
      const usecase::port::Ctx& ctx, HostCall call,
      const std::function<domain::NodeUnitStatus()>& change);
  base::Status reachable() const;
  domain::NodeUnitStatus statusLocked(const std::string& node_id) const;
  domain::LiveNode* findLocked(const std::string& node_id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<domain::LiveNode> nodes_;
  std::vector<domain::LiveNATRule> nat_rules_;
  int node_listings_ = 0;
  bool fail_nat_rules_ = false;
  bool fail_metrics_ = false;
  bool down_ = false;
  bool held_ = false;
  std::optional<std::string> fail_;
  std::optional<domain::NodeUnitStatus> check_;
  std::vector<HostCall> calls_;
  std::optional<LogsRequest> last_logs_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  struct Access {
    std::vector<domain::NetworkInterface> interfaces;
    std::vector<std::string> default_routes;
    std::optional<std::string> fail;
    std::function<void()> hook;
    std::vector<std::pair<std::string, domain::AccessApplyRequest>> applies;
    int listings = 0;
  } access_;  // under mu_
  struct Changes {
    usecase::port::HostPendingChange pending;
    std::string confirm_outcome = "confirmed";
    std::vector<std::string> confirms;
    std::vector<usecase::port::ListeningSocket> listeners;
    bool fail_listeners = false;
  } changes_;  // under mu_
};

// Captures log lines so that tests can look for what must never be logged.
struct LogCapture {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<const base::Logger> logger =
      std::make_shared<base::Logger>([mu = mu, text = text](std::string_view line) {
        std::lock_guard lock(*mu);
        text->append(line);
      });
  std::string Text() const {
    std::lock_guard lock(*mu);
    return *text;
  }
};

// A host that is down: every call fails.
std::shared_ptr<FakeHost> DownHost();

domain::LiveNode LiveNode(std::string node_id, std::string unit, std::string state,
                          std::string subnet);

}  // namespace testsupport
