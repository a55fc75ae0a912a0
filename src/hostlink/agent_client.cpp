#include "hostlink/agent_client.h"

#include <optional>

#include "agent/protocol/records.h"
#include "hostlink/read_gate.h"
#include "hostlink/wire.h"
#include "net/client.h"
#include "net/http.h"
#include "telemetry/registry.h"

namespace hostlink {

using namespace protocol;
using base::json::Mode;

namespace {

// The name alone decides the path, so a new command that changes the host must not begin with
// either prefix. "run-node-check" matches neither and is sent directly.
bool isRead(std::string_view command) {
  return command.starts_with("list-") || command.starts_with("get-");
}

// The agent's error codes, as its command server sends them; any other code is counted as
// "other", so that an agent cannot grow the label set.
std::string_view knownCode(std::string_view code) {
  for (std::string_view known :
       {kCodeInvalidPayload, kCodeInternalError, kCodeIptablesError, kCodeHostMetricsError,
        kCodeSystemdError, kCodeJournalError, kCodeValidationFailed}) {
    if (code == known) return known;
  }
  return "other";
}

}  // namespace

std::shared_ptr<AgentClient> AgentClient::New(std::string socket_path,
                                              std::chrono::steady_clock::duration timeout,
                                              std::chrono::steady_clock::duration late_after,
                                              telemetry::Registry* metrics) {
  net::ClientOptions opts;
  opts.unix_socket = std::move(socket_path);
  opts.timeout = timeout;
  // Enough idle connections for every read the gate lets through at once.
  opts.max_idle_per_host = kMaxReadsInFlight;
  return std::shared_ptr<AgentClient>(
      new AgentClient(std::make_unique<net::Client>(std::move(opts)), late_after, metrics));
}

AgentClient::AgentClient(std::unique_ptr<net::Client> http,
                         std::chrono::steady_clock::duration late_after,
                         telemetry::Registry* metrics)
    : http_client_(std::move(http)),
      reads_(std::make_unique<ReadGate>(
          ReadGate::Limits{.max_in_flight = kMaxReadsInFlight, .late_after = late_after})) {
  if (metrics == nullptr) return;
  // From a list answered at once to the 15 s limit.
  call_seconds_ = &metrics->AddHistogramFamily(
      "vpndeck_agent_call_duration_seconds",
      "Time of one call to the agent, from sending the command to its whole answer.", {"command"},
      {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15});
  errors_ = &metrics->AddCounterFamily(
      "vpndeck_agent_errors_total",
      "Calls to the agent that failed, by the agent's error code or why no answer could be used.",
      {"code"});
}
AgentClient::~AgentClient() = default;

void AgentClient::countError(std::string_view code) {
  if (errors_ != nullptr) errors_->With({code}).Inc();
}

void AgentClient::countRefusal(const base::Error& err) {
  if (base::Is(err, usecase::port::ErrHostBusy)) countError("busy");
  if (base::Is(err, usecase::port::ErrHostLate)) countError("late");
}

base::Result<net::Response> AgentClient::roundTrip(const Ctx& ctx, const std::string& command,
                                                   const net::Request& req) {
  const auto started = std::chrono::steady_clock::now();
  auto resp = http_client_->Do(ctx, req);
  if (call_seconds_ != nullptr) {
    call_seconds_->With({command}).ObserveDuration(std::chrono::steady_clock::now() - started);
  }
  if (!resp) {
    countError("transport");
    return base::Wrap("do request", resp.error());
  }
  if (resp->status != 200 && errors_ != nullptr) {
    // Counted here, once per call, however many readers share it.
    CommandResponse answer;
    const bool readable = base::json::DecodeInto(resp->body, answer, Mode::kLenient).has_value();
    countError(readable && answer.error ? knownCode(answer.error->code) : "unexpected_status");
  }
  return resp;
}

base::Result<usecase::port::AgentHealth> AgentClient::Health(const Ctx& ctx) {
  auto resp =
      reads_->Run(ctx, "health", [this](const Ctx& call_ctx) -> base::Result<net::Response> {
        net::Request req;
        req.method = "GET";
        req.target = "http://unix/agent/v1/health";
        return roundTrip(call_ctx, "health", req);
      });
  if (!resp) {
    countRefusal(resp.error());
    return base::Fail(resp.error());
  }
  if ((*resp)->status != 200) {
    return base::Fail("unexpected status: " + net::StatusLine((*resp)->status));
  }
  usecase::port::AgentHealth out;
  if (auto st = base::json::DecodeInto((*resp)->body, out, Mode::kLenient); !st) {
    countError("bad_answer");
    return base::Wrap("decode response", st.error());
  }
  return out;
}

base::Result<std::shared_ptr<const net::Response>> AgentClient::send(
    const Ctx& ctx, const std::string& name, const std::string& request_id,
    const std::string& payload_json) {
  // A read runs on the gate's threads and may outlive this caller: it holds its own copies.
  auto post = [this, name, request_id,
               payload_json](const Ctx& call_ctx) -> base::Result<net::Response> {
    CommandRequest envelope{.request_id = request_id, .payload = {payload_json}};
    net::Request req;
    req.method = "POST";
    req.target = "http://unix/agent/v1/commands/" + name;
    req.headers.Set("Content-Type", "application/json");
    req.body = base::json::Encode(envelope);
    return roundTrip(call_ctx, name, req);
  };
  if (isRead(name)) {
    auto answer = reads_->Run(ctx, name + "\n" + payload_json, std::move(post));
    if (!answer) countRefusal(answer.error());
    return answer;
  }
  ASSIGN_OR_RETURN(net::Response resp, post(ctx));
  return std::make_shared<const net::Response>(std::move(resp));
}

namespace {

// The agent's answer with its result decoded as R in the same pass over the text.
template <class R>
struct AnswerOf {
  // Starts as false, so an answer that never says it succeeded is treated as a failure.
  bool ok = false;
  // Optional because a success may carry no result; call then uses an empty value.
  std::optional<R> result;
  std::optional<CommandError> error;
  std::string request_id;
  static const base::json::Fields<AnswerOf>& JsonFields() {
    using base::json::F;
    static const base::json::Fields<AnswerOf> f = {
        F("ok", &AnswerOf::ok),
        F("result", &AnswerOf::result),
        F("error", &AnswerOf::error),
        F("request_id", &AnswerOf::request_id),
    };
    return f;
  }
};

// The error of an answer that is not a success.
base::Error failure(const std::string& name, int status, const std::optional<CommandError>& error) {
  if (error)
    return base::Error("agent " + name + " failed: " + error->code + ": " + error->message);
  return base::Error("agent " + name + " failed with status: " + net::StatusLine(status));
}

// The result's JSON text of a successful answer ("" when it had none).
base::Result<std::string> resultText(const std::string& name, const net::Response& resp) {
  // This envelope keeps the result as raw text, so a result of an unexpected shape does not hide
  // the ok flag or the error beside it.
  CommandResponse answer;
  if (auto st = base::json::DecodeInto(resp.body, answer, Mode::kLenient); !st) {
    return base::Wrap("decode response", st.error());
  }
  // Both signs are required: status 200 with ok false fails, and so does ok true under another
  // status.
  if (resp.status == 200 && answer.ok) return std::move(answer.result.text);
  return base::Fail(failure(name, resp.status, answer.error));
}

}  // namespace

template <class W, class P>
auto AgentClient::call(const Ctx& ctx, const std::string& name, const std::string& request_id,
                       const P& payload) {
  using R = decltype(FromWire(std::declval<W>()));
  auto translated = [](W&& wire) -> base::Result<R> { return FromWire(std::move(wire)); };
  auto sent = send(ctx, name, request_id, base::json::Encode(payload));
  if (!sent) return base::Result<R>(base::Fail(sent.error()));
  const net::Response& resp = **sent;
  // One pass over the answer in the usual case; an answer that does not decode so is read again
  // as an envelope first, for the agent's own error.
  // An error status was counted with the call; what a 200 answer says wrong is counted here.
  AnswerOf<W> answer;
  if (base::json::DecodeInto(resp.body, answer, Mode::kLenient)) {
    if (resp.status == 200 && answer.ok) return translated(std::move(answer.result).value_or(W{}));
    if (resp.status == 200)
      countError(answer.error ? knownCode(answer.error->code) : "unexpected_status");
    return base::Result<R>(base::Fail(failure(name, resp.status, answer.error)));
  }
  auto result = resultText(name, resp);
  if (!result) {
    if (resp.status == 200) countError("bad_answer");
    return base::Result<R>(base::Fail(result.error()));
  }
  W out{};
  if (result->empty()) return translated(std::move(out));  // no result at all: the empty value
  if (auto st = base::json::DecodeInto(*result, out, Mode::kLenient); !st) {
    countError("bad_answer");
    return base::Result<R>(base::Wrap("decode result", st.error()));
  }
  return translated(std::move(out));
}

// Sends an empty payload, as the other list commands do, so the read key of each depends on its
// command name alone.
base::Result<std::vector<domain::LiveNode>> AgentClient::ListNodes(const Ctx& ctx,
                                                                   const std::string& request_id) {
  return call<std::vector<ManagedNode>>(ctx, "list-nodes", request_id, EmptyPayload{});
}

base::Result<std::vector<domain::LiveNode>> AgentClient::ListNodesOf(
    const Ctx& ctx, const std::string& request_id, const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return std::vector<domain::LiveNode>{};
  return call<std::vector<ManagedNode>>(ctx, "list-nodes", request_id,
                                        ListNodesPayload{.node_ids = node_ids});
}

base::Result<std::vector<domain::LiveNATRule>> AgentClient::ListNATRules(
    const Ctx& ctx, const std::string& request_id) {
  return call<std::vector<NATRule>>(ctx, "list-nat-rules", request_id, EmptyPayload{});
}

base::Result<std::vector<domain::NATBackup>> AgentClient::ListNATBackups(
    const Ctx& ctx, const std::string& request_id) {
  return call<std::vector<NATBackup>>(ctx, "list-nat-backups", request_id, EmptyPayload{});
}

base::Result<std::vector<domain::NetworkInterface>> AgentClient::ListNetworkInterfaces(
    const Ctx& ctx, const std::string& request_id) {
  return call<std::vector<NetworkInterface>>(ctx, "list-network-interfaces", request_id,
                                             EmptyPayload{});
}

// The wire type is already a vector of strings, yet it still passes through FromWire like the
// others.
base::Result<std::vector<std::string>> AgentClient::ListDefaultRouteInterfaces(
    const Ctx& ctx, const std::string& request_id) {
  return call<std::vector<std::string>>(ctx, "list-default-route-interfaces", request_id,
                                        EmptyPayload{});
}

base::Result<domain::NATTableState> AgentClient::GetNATState(const Ctx& ctx,
                                                             const std::string& request_id) {
  return call<NATStateResult>(ctx, "get-nat-state", request_id, EmptyPayload{});
}

base::Result<domain::HostMetrics> AgentClient::GetHostMetrics(const Ctx& ctx,
                                                              const std::string& request_id) {
  return call<HostMetricsResult>(ctx, "get-host-metrics", request_id, EmptyPayload{});
}

base::Result<domain::NodeLogs> AgentClient::GetNodeLogs(
    const Ctx& ctx, const std::string& request_id, const std::string& node_id,
    const std::string& unit_name, const std::string& source, std::int64_t limit) {
  return call<NodeLogsResult>(ctx, "get-node-logs", request_id,
                              GetNodeLogsPayload{node_id, unit_name, source, limit});
}

// Returns a status like a read, but its name sends it directly, so each call makes its own request
// to the agent.
base::Result<domain::NodeUnitStatus> AgentClient::RunNodeCheck(const Ctx& ctx,
                                                               const std::string& request_id,
                                                               const std::string& node_id,
                                                               const std::string& unit_name) {
  return call<NodeStatusResult>(ctx, "run-node-check", request_id,
                                RunNodeCheckPayload{node_id, unit_name});
}

base::Result<domain::NodeUnitStatus> AgentClient::ControlNodeService(const Ctx& ctx,
                                                                     const std::string& request_id,
                                                                     const std::string& node_id,
                                                                     const std::string& unit_name,
                                                                     const std::string& action) {
  return call<NodeStatusResult>(ctx, "control-node-service", request_id,
                                NodeServiceActionPayload{node_id, unit_name, action});
}

base::Result<domain::NATApplyOutcome> AgentClient::ApplyNAT(const Ctx& ctx,
                                                            const std::string& request_id,
                                                            const std::string& snapshot_id,
                                                            const std::string& render,
                                                            const std::string& apply_mode,
                                                            std::int64_t confirm_within_sec) {
  return call<NATApplyResult>(
      ctx, "apply-nat", request_id,
      ApplyNATPayload{snapshot_id, render, apply_mode, confirm_within_sec});
}

base::Result<domain::NATApplyOutcome> AgentClient::RollbackNAT(const Ctx& ctx,
                                                               const std::string& request_id,
                                                               const std::string& backup_path) {
  return call<NATApplyResult>(ctx, "rollback-nat", request_id, RollbackNATPayload{backup_path});
}

// The request is a domain value and is turned into its wire form before it is encoded, so the
// domain type needs no knowledge of the protocol.
base::Result<domain::AccessApplyOutcome> AgentClient::ApplyNetworkAccess(
    const Ctx& ctx, const std::string& request_id, const domain::AccessApplyRequest& request) {
  return call<NetworkAccessApplyResult>(ctx, "apply-network-access", request_id, ToWire(request));
}

// Takes the same domain change as UpdateNode but builds the payload with another function, so a
// new field of the change has to be considered in both.
base::Result<domain::NodeUnitStatus> AgentClient::CreateNode(const Ctx& ctx,
                                                             const std::string& request_id,
                                                             const domain::NodeUnitChange& change) {
  return call<NodeStatusResult>(ctx, "create-node", request_id, ToCreatePayload(change));
}

base::Result<domain::NodeUnitStatus> AgentClient::UpdateNode(const Ctx& ctx,
                                                             const std::string& request_id,
                                                             const domain::NodeUnitChange& change) {
  return call<NodeStatusResult>(ctx, "update-node", request_id, ToUpdatePayload(change));
}

// Returns a unit status like the other node commands, so a caller can read the outcome of a
// deletion in the same form.
base::Result<domain::NodeUnitStatus> AgentClient::DeleteNode(const Ctx& ctx,
                                                             const std::string& request_id,
                                                             const std::string& node_id,
                                                             const std::string& unit_name) {
  return call<NodeStatusResult>(ctx, "delete-node", request_id,
                                DeleteNodePayload{node_id, unit_name});
}

base::Result<usecase::port::HostChangeOutcome> AgentClient::ConfirmApply(
    const Ctx& ctx, const std::string& request_id, const std::string& change_id) {
  return call<ChangeOutcome>(ctx, "confirm-apply", request_id, ConfirmApplyPayload{change_id});
}

base::Result<usecase::port::HostPendingChange> AgentClient::GetPendingChange(
    const Ctx& ctx, const std::string& request_id) {
  return call<PendingChangeResult>(ctx, "get-pending-change", request_id, EmptyPayload{});
}

base::Result<std::vector<usecase::port::ListeningSocket>> AgentClient::ListListeningPorts(
    const Ctx& ctx, const std::string& request_id) {
  return call<std::vector<protocol::ListeningSocket>>(ctx, "list-listening-ports", request_id,
                                                      EmptyPayload{});
}

}  // namespace hostlink
