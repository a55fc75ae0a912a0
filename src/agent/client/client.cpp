/*
 * Turns each typed method into one HTTP POST that asks the agent to run a named command, and turns
 * the answer back into a typed result. A typed method fills a payload struct and hands it to Call,
 * which encodes it as JSON, passes it to command for the exchange and decodes the result text that
 * comes back. Health is the exception: it sends its own GET and decodes the body directly. Both
 * paths share readsInFlight_, which reads have to enter through a ReadSlot before any request is
 * sent. Failures come back as error results, prefixed with the step that failed.
 */
#include "agent/client/client.h"

#include <optional>

#include "net/client.h"
#include "net/http.h"

namespace agentclient {

using namespace protocol;
using base::json::Mode;

namespace {

// The name prefix alone decides whether a command is bounded, so a new command starting with list-
// or get- falls under the read limit without further work. "run-node-check" matches neither prefix
// and therefore takes no slot.
bool IsRead(std::string_view command) {
  return command.starts_with("list-") || command.starts_with("get-");
}

// Holds a read slot for the length of one call.
class ReadSlot {
 public:
  ReadSlot(std::atomic<int>& inFlight, int limit) : inFlight_(inFlight) {
    // fetch_add gives the count before this call, so with a limit of 16 the values 0 to 15 get a
    // slot and 16 is refused. Adding first and testing afterwards makes it one atomic step; a
    // separate load and add would let two threads both take the last slot.
    taken_ = inFlight_.fetch_add(1) < limit;
    // A refused caller takes its own increment back at once, since the destructor gives back only
    // slots that were taken. The counter can pass the limit for a moment, but the number of
    // holders cannot.
    if (!taken_) inFlight_.fetch_sub(1);
  }
  ~ReadSlot() {
    if (taken_) inFlight_.fetch_sub(1);
  }
  // A copy would carry taken_ along and give the same slot back twice, which would let the counter
  // drift below the real number of reads.
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& inFlight_;
  bool taken_ = false;
};

}  // namespace

std::shared_ptr<Client> Client::New(std::string socketPath,
                                    std::chrono::steady_clock::duration timeout) {
  net::ClientOptions opts;
  opts.unix_socket = std::move(socketPath);
  opts.timeout = timeout;
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new here.
  return std::shared_ptr<Client>(new Client(std::make_unique<net::Client>(std::move(opts))));
}

Client::Client(std::unique_ptr<net::Client> http) : httpClient_(std::move(http)) {}
// Defined here rather than in the header, where net::Client is only declared: destroying the
// unique_ptr needs the complete type.
Client::~Client() = default;

base::Result<HealthResponse> Client::Health(const Ctx& ctx) {
  // Health does not pass through command, so it takes its slot itself. The slot lives until the
  // function returns and so covers the whole exchange and the decoding.
  ReadSlot slot(readsInFlight_, kMaxReadsInFlight);
  if (!slot.taken()) return usecase::port::ErrHostBusy;
  net::Request req;
  req.method = "GET";
  req.target = "http://unix/agent/v1/health";
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return base::Wrap("do request", resp.error());
  if (resp->status != 200) {
    return base::Fail("unexpected status: " + net::StatusLine(resp->status));
  }
  HealthResponse out;
  if (auto st = base::json::DecodeInto(resp->body, out, Mode::kLenient); !st) {
    return base::Wrap("decode response", st.error());
  }
  return out;
}

base::Result<std::string> Client::command(const Ctx& ctx, const std::string& name,
                                          const std::string& requestID,
                                          const std::string& payloadJSON) {
  // Optional because only reads take a slot, yet it must outlive the if block: declared inside, it
  // would be released before the request is even sent.
  std::optional<ReadSlot> slot;
  if (IsRead(name)) {
    slot.emplace(readsInFlight_, kMaxReadsInFlight);
    // Returned without a Wrap prefix and before anything is sent, so a busy answer means the agent
    // never saw this command.
    if (!slot->taken()) return usecase::port::ErrHostBusy;
  }
  CommandRequest envelope{.request_id = requestID, .payload = {payloadJSON}};
  net::Request req;
  req.method = "POST";
  // The name goes into the path unescaped, so it must already be a plain path segment, as the
  // literals passed by the typed methods are.
  req.target = "http://unix/agent/v1/commands/" + name;
  req.headers.Set("Content-Type", "application/json");
  req.body = base::json::Encode(envelope);
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return base::Wrap("do request", resp.error());
  CommandResponse answer;
  // The body is decoded before the status is looked at, because a failing answer can carry the
  // agent's own code and message. A body that does not decode is thus reported as a decode error
  // whatever the status was.
  if (auto st = base::json::DecodeInto(resp->body, answer, Mode::kLenient); !st) {
    return base::Wrap("decode response", st.error());
  }
  // Success needs both the 200 and the ok flag. A 200 with ok false goes on to the error below, or
  // to the status line when the answer has no error object.
  if (resp->status == 200 && answer.ok) return answer.result.text;
  if (answer.error) {
    return base::Fail("agent " + name + " failed: " + answer.error->code + ": " +
                      answer.error->message);
  }
  return base::Fail("agent " + name + " failed with status: " + net::StatusLine(resp->status));
}

// The template is defined in this source file, so only code here can instantiate it; R is named by
// the caller and P is deduced from the payload.
template <class R, class P>
base::Result<R> Client::Call(const Ctx& ctx, const std::string& name, const std::string& requestID,
                             const P& payload) {
  ASSIGN_OR_RETURN(std::string result, command(ctx, name, requestID, base::json::Encode(payload)));
  R out{};
  if (result.empty()) return out;  // no result at all: the empty value
  if (auto st = base::json::DecodeInto(result, out, Mode::kLenient); !st) {
    return base::Wrap("decode result", st.error());
  }
  return out;
}

base::Result<std::vector<ManagedNode>> Client::ListNodes(const Ctx& ctx,
                                                         const std::string& requestID) {
  return Call<std::vector<ManagedNode>>(ctx, "list-nodes", requestID, EmptyPayload{});
}

base::Result<std::vector<NATRule>> Client::ListNATRules(const Ctx& ctx,
                                                        const std::string& requestID) {
  return Call<std::vector<NATRule>>(ctx, "list-nat-rules", requestID, EmptyPayload{});
}

base::Result<std::vector<NATBackup>> Client::ListNATBackups(const Ctx& ctx,
                                                            const std::string& requestID) {
  return Call<std::vector<NATBackup>>(ctx, "list-nat-backups", requestID, EmptyPayload{});
}

base::Result<std::vector<NetworkInterface>> Client::ListNetworkInterfaces(
    const Ctx& ctx, const std::string& requestID) {
  return Call<std::vector<NetworkInterface>>(ctx, "list-network-interfaces", requestID,
                                             EmptyPayload{});
}

base::Result<std::vector<std::string>> Client::ListDefaultRouteInterfaces(
    const Ctx& ctx, const std::string& requestID) {
  return Call<std::vector<std::string>>(ctx, "list-default-route-interfaces", requestID,
                                        EmptyPayload{});
}

base::Result<NATStateResult> Client::GetNATState(const Ctx& ctx, const std::string& requestID) {
  return Call<NATStateResult>(ctx, "get-nat-state", requestID, EmptyPayload{});
}

base::Result<HostMetricsResult> Client::GetHostMetrics(const Ctx& ctx,
                                                       const std::string& requestID) {
  return Call<HostMetricsResult>(ctx, "get-host-metrics", requestID, EmptyPayload{});
}

base::Result<NodeLogsResult> Client::GetNodeLogs(const Ctx& ctx, const std::string& requestID,
                                                 const std::string& nodeID,
                                                 const std::string& unitName,
                                                 const std::string& source, std::int64_t limit) {
  // The payload is filled by position, so the order here must match the struct's fields; swapping
  // two of the strings would still compile. The limit is passed on unchecked.
  return Call<NodeLogsResult>(ctx, "get-node-logs", requestID,
                              GetNodeLogsPayload{nodeID, unitName, source, limit});
}

base::Result<NodeStatusResult> Client::RunNodeCheck(const Ctx& ctx, const std::string& requestID,
                                                    const std::string& nodeID,
                                                    const std::string& unitName) {
  return Call<NodeStatusResult>(ctx, "run-node-check", requestID,
                                RunNodeCheckPayload{nodeID, unitName});
}

base::Result<NodeStatusResult> Client::ControlNodeService(const Ctx& ctx,
                                                          const std::string& requestID,
                                                          const std::string& nodeID,
                                                          const std::string& unitName,
                                                          const std::string& action) {
  return Call<NodeStatusResult>(ctx, "control-node-service", requestID,
                                NodeServiceActionPayload{nodeID, unitName, action});
}

base::Result<NATApplyResult> Client::ApplyNAT(const Ctx& ctx, const std::string& requestID,
                                              const std::string& snapshotID,
                                              const std::string& render,
                                              const std::string& applyMode) {
  return Call<NATApplyResult>(ctx, "apply-nat", requestID,
                              ApplyNATPayload{snapshotID, render, applyMode});
}

base::Result<NATApplyResult> Client::RollbackNAT(const Ctx& ctx, const std::string& requestID,
                                                 const std::string& backupPath) {
  return Call<NATApplyResult>(ctx, "rollback-nat", requestID, RollbackNATPayload{backupPath});
}

base::Result<NetworkAccessApplyResult> Client::ApplyNetworkAccess(
    const Ctx& ctx, const std::string& requestID, const ApplyNetworkAccessPayload& payload) {
  return Call<NetworkAccessApplyResult>(ctx, "apply-network-access", requestID, payload);
}

base::Result<NodeStatusResult> Client::CreateNode(
    const Ctx& ctx, const std::string& requestID, const std::string& nodeID,
    const std::string& unitName, const std::string& unitRender, const std::string& remoteSubnet,
    const std::string& remoteGateway, const std::string& monitorConfigRender) {
  return Call<NodeStatusResult>(
      ctx, "create-node", requestID,
      CreateNodePayload{
          nodeID, unitName, unitRender, {remoteSubnet, remoteGateway}, monitorConfigRender});
}

base::Result<NodeStatusResult> Client::UpdateNode(const Ctx& ctx, const std::string& requestID,
                                                  const UpdateNodePayload& payload) {
  return Call<NodeStatusResult>(ctx, "update-node", requestID, payload);
}

base::Result<NodeStatusResult> Client::DeleteNode(const Ctx& ctx, const std::string& requestID,
                                                  const std::string& nodeID,
                                                  const std::string& unitName) {
  return Call<NodeStatusResult>(ctx, "delete-node", requestID, DeleteNodePayload{nodeID, unitName});
}

}  // namespace agentclient
