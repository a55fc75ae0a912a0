#include "agent/server/command_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "agent/protocol/envelope.h"
#include "base/allocator.h"
#include "base/fd.h"
#include "net/server.h"

namespace agent {

using namespace protocol;
using base::json::Encode;
using Ctx = ExecutorTypes::Ctx;

namespace {

constexpr std::chrono::seconds kShutdownGrace(5);
constexpr int kMaxWorkers = 8;
constexpr std::string_view kCommandPrefix = "/agent/v1/commands/";

// Answers 200 with {"ok":true,"result":…,"request_id":…} and a newline: a CommandResponse,
// with the result written straight into the answer's one buffer.
template <class T>
net::Response writeCommandResult(const std::string& request_id, const T& result) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("result");
  base::json::Codec<T>::Write(w, result);
  w.Key("request_id");
  w.String(request_id);
  w.EndObject();
  std::string body = w.Take();
  body += '\n';
  return net::Response::Json(200, std::move(body));
}

net::Response writeCommandError(int status, const std::string& request_id, std::string_view code,
                                const std::string& message) {
  CommandResponse resp{
      .ok = false, .error = CommandError{std::string(code), message}, .request_id = request_id};
  return net::Response::Json(status, Encode(resp) + "\n");
}

// Creates `dir` and every missing parent with mode 0755, whatever the umask: a directory on the
// way to the socket that others could write would let them replace the socket and pose as the
// agent. Directories that exist keep their owner and mode: that is how the installation limits
// who may reach the socket.
base::Status makeSocketDirs(const std::filesystem::path& dir) {
  std::filesystem::path path;
  for (const auto& part : dir) {
    path /= part;
    if (::mkdir(path.c_str(), 0755) != 0) {
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Wrap(path.string(), base::SysError(err));
    }
    // The umask may only have taken bits away; put back exactly 0755.
    if (::chmod(path.c_str(), 0755) != 0) {
      return base::Wrap(path.string(), base::SysError(errno));
    }
  }
  return base::Ok();
}

// The client went away before its command started: it is not run, since the caller has
// already given up on it (the answer only reaches a client that half-closed its side).
net::Response clientGone(const std::string& request_id) {
  return writeCommandError(500, request_id, kCodeInternalError, "client gone: command not run");
}

// Decodes the envelope; answers 400 itself on failure.
std::variant<CommandRequest, net::Response> decodeRequest(const net::Request& r) {
  auto req = DecodeCommandRequest(r.body);
  if (!req) return writeCommandError(400, "", kCodeInvalidPayload, req.error().Text());
  return std::move(*req);
}

// A failed node mutation: a payload that does not decode (answered 400) is kept apart from a
// failed execution (answered 500).
struct payloadError {
  base::Error err;
};
payloadError invalidPayloadError(base::Error err) { return payloadError{std::move(err)}; }
using MutationOutcome = std::variant<NodeStatusResult, payloadError, base::Error>;

// An executor operation bound to its payload type, so a route can decode before calling.
template <class Family, class P, class R>
struct BoundOperation {
  using Payload = P;
  Family* ex;
  R (Family::*method)(const Ctx&, const P&);
  R operator()(const Ctx& c, const P& p) const { return (ex->*method)(c, p); }
};

template <class Family, class P, class R>
BoundOperation<Family, P, R> op(Family* ex, R (Family::*method)(const Ctx&, const P&)) {
  return {ex, method};
}

}  // namespace

std::unique_ptr<Server> Server::New(std::shared_ptr<const base::Logger> logger,
                                    std::string socket_path, Executors executors) {
  std::unique_ptr<Server> s(
      new Server(std::move(logger), std::move(socket_path), std::move(executors)));
  s->registerRoutes();
  return s;
}

std::unique_ptr<Server> Server::New(std::shared_ptr<const base::Logger> logger,
                                    std::string socket_path, std::shared_ptr<Executor> executor) {
  return New(std::move(logger), std::move(socket_path), Executors::Of(executor));
}

Server::Server(std::shared_ptr<const base::Logger> logger, std::string socket_path,
               Executors executors)
    : logger_(std::move(logger)),
      socket_path_(std::move(socket_path)),
      executors_(std::move(executors)) {}

void Server::registerRoutes() {
  NodeExecutor* nodes = executors_.nodes.get();
  NATExecutor* nat = executors_.nat.get();
  AccessExecutor* access = executors_.access.get();
  ChangeExecutor* changes = executors_.changes.get();

  router_.Handle("GET", "/agent/v1/health", [](net::Request&) {
    return net::Response::Json(200, R"({"status":"ok","service":"hostkeep"})");
  });

  // Queries without payload: the payload member is not looked at.
  auto query = [this](std::string_view name, std::string_view code, auto op) {
    router_.Handle("POST", std::string(kCommandPrefix) + std::string(name),
                   [code, op](net::Request& r) {
                     auto decoded = decodeRequest(r);
                     if (auto* resp = std::get_if<net::Response>(&decoded)) return *resp;
                     const auto& req = std::get<CommandRequest>(decoded);
                     auto result = op(r.ctx);
                     if (!result) {
                       return writeCommandError(500, req.request_id, code, result.error().Text());
                     }
                     return writeCommandResult(req.request_id, *result);
                   });
  };
  query("list-nat-rules", kCodeInternalError, [nat](const Ctx& c) { return nat->ListNATRules(c); });
  query("list-nat-backups", kCodeInternalError,
        [nat](const Ctx& c) { return nat->ListNATBackups(c); });
  query("list-network-interfaces", kCodeInternalError,
        [access](const Ctx& c) { return access->ListNetworkInterfaces(c); });
  query("list-default-route-interfaces", kCodeInternalError,
        [access](const Ctx& c) { return access->ListDefaultRouteInterfaces(c); });
  query("get-nat-state", kCodeIptablesError, [nat](const Ctx& c) { return nat->GetNATState(c); });
  query("get-host-metrics", kCodeHostMetricsError,
        [access](const Ctx& c) { return access->GetHostMetrics(c); });
  query("list-listening-ports", kCodeInternalError,
        [access](const Ctx& c) { return access->ListListeningPorts(c); });
  query("get-pending-change", kCodeInternalError,
        [changes](const Ctx& c) { return changes->GetPendingChange(c); });

  // Commands with a payload record.
  auto command = [this](std::string_view name, std::string_view code, auto op) {
    router_.Handle(
        "POST", std::string(kCommandPrefix) + std::string(name), [code, op](net::Request& r) {
          auto decoded = decodeRequest(r);
          if (auto* resp = std::get_if<net::Response>(&decoded)) return *resp;
          const auto& req = std::get<CommandRequest>(decoded);
          typename decltype(op)::Payload payload{};
          if (auto st = DecodeCommandPayload(req.payload, payload); !st) {
            return writeCommandError(400, req.request_id, kCodeInvalidPayload, st.error().Text());
          }
          if (r.ctx->Done()) return clientGone(req.request_id);
          auto result = op(r.ctx, payload);
          if (!result) return writeCommandError(500, req.request_id, code, result.error().Text());
          return writeCommandResult(req.request_id, *result);
        });
  };
  // list-nodes reads its payload when there is one: none, null or {} lists every node.
  router_.Handle("POST", std::string(kCommandPrefix) + "list-nodes", [nodes](net::Request& r) {
    auto decoded = decodeRequest(r);
    if (auto* resp = std::get_if<net::Response>(&decoded)) return *resp;
    const auto& req = std::get<CommandRequest>(decoded);
    ListNodesPayload payload;
    if (!req.payload.text.empty()) {
      if (auto st = DecodeCommandPayload(req.payload, payload); !st) {
        return writeCommandError(400, req.request_id, kCodeInvalidPayload, st.error().Text());
      }
    }
    auto result = nodes->ListNodes(r.ctx, payload);
    if (!result) {
      return writeCommandError(500, req.request_id, kCodeInternalError, result.error().Text());
    }
    return writeCommandResult(req.request_id, *result);
  });
  command("get-node-status", kCodeSystemdError, op(nodes, &NodeExecutor::GetNodeStatus));
  command("get-node-logs", kCodeJournalError, op(nodes, &NodeExecutor::GetNodeLogs));
  command("run-node-check", kCodeValidationFailed, op(nodes, &NodeExecutor::RunNodeCheck));
  command("control-node-service", kCodeSystemdError, op(nodes, &NodeExecutor::ControlNodeService));
  command("apply-nat", kCodeIptablesError, op(nat, &NATExecutor::ApplyNAT));
  command("rollback-nat", kCodeIptablesError, op(nat, &NATExecutor::RollbackNAT));
  command("apply-network-access", kCodeIptablesError,
          op(access, &AccessExecutor::ApplyNetworkAccess));
  command("confirm-apply", kCodeInternalError, op(changes, &ChangeExecutor::ConfirmApply));

  // Node mutations, through one handler that tells a bad payload from a failed execution.
  auto handle_node_mutation = [this](std::string_view name, auto command_fn) {
    router_.Handle(
        "POST", std::string(kCommandPrefix) + std::string(name), [command_fn](net::Request& r) {
          auto decoded = decodeRequest(r);
          if (auto* resp = std::get_if<net::Response>(&decoded)) return *resp;
          const auto& req = std::get<CommandRequest>(decoded);
          if (r.ctx->Done()) return clientGone(req.request_id);
          MutationOutcome out = command_fn(r.ctx, req.request_id, req.payload);
          if (auto* bad = std::get_if<payloadError>(&out)) {
            return writeCommandError(400, req.request_id, kCodeInvalidPayload, bad->err.Text());
          }
          if (auto* err = std::get_if<base::Error>(&out)) {
            return writeCommandError(500, req.request_id, kCodeInternalError, err->Text());
          }
          return writeCommandResult(req.request_id, std::get<NodeStatusResult>(out));
        });
  };
  auto mutation = [nodes]<class P>(base::Result<NodeStatusResult> (NodeExecutor::*method)(
                      const Ctx&, const P&)) {
    return [nodes, method](const Ctx& c, const std::string&,
                           const base::json::RawJson& raw) -> MutationOutcome {
      P payload{};
      if (auto st = DecodeCommandPayload(raw, payload); !st) return invalidPayloadError(st.error());
      auto result = (nodes->*method)(c, payload);
      if (!result) return result.error();
      return *result;
    };
  };
  handle_node_mutation("create-node", mutation(&NodeExecutor::CreateNode));
  handle_node_mutation("update-node", mutation(&NodeExecutor::UpdateNode));
  handle_node_mutation("delete-node", mutation(&NodeExecutor::DeleteNode));
}

base::Status Server::Run(const base::ContextPtr& ctx) {
  std::filesystem::path dir = std::filesystem::path(socket_path_).parent_path();
  if (!dir.empty()) {
    if (auto st = makeSocketDirs(dir); !st) return base::Wrap("create socket dir", st.error());
  }
  ::unlink(socket_path_.c_str());  // a stale socket of an earlier run is the usual case

  net::ServerOptions options;
  // Commands are small and each one mostly waits for a host tool: a few workers keep a flood of
  // callers to a bounded set of threads (and their allocator arenas); the rest wait their turn
  // or get a fast 503.
  options.max_workers = kMaxWorkers;
  // What the commands left behind in the allocator goes back to the system once they stop.
  options.on_quiet = [] { base::ReleaseFreeMemory(); };
  if (peers_) {
    options.accept_peer = [policy = *peers_, logger = logger_](const net::PeerCredentials& peer) {
      if (policy.Allows(peer)) return true;
      logger->Warn("refused a peer not allowed to command the agent",
                   {{"uid", std::to_string(peer.uid)}, {"pid", std::to_string(peer.pid)}});
      return false;
    };
  }
  net::Server http(router_.AsService(), options);
  if (auto st = http.ListenUnix(socket_path_); !st) {
    return base::Wrap("listen unix socket", st.error());
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> served;
  bool cancelled = false;
  std::thread serving([&] {
    logger_->Info("starting hostkeep http server", {{"socket", socket_path_}});
    base::Status st = http.Serve();
    std::lock_guard lock(mu);
    served = st;
    cv.notify_all();
  });
  auto cb = ctx->OnCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });

  base::Status result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cancelled || served.has_value(); });
    if (served.has_value() && !cancelled) {
      result =
          (!*served && !base::Is(served->error(), net::ErrServerClosed)) ? *served : base::Ok();
    }
  }
  if (cancelled) {
    logger_->Info("shutting down hostkeep http server");
    auto deadline = base::Context::WithTimeout(base::Context::Background(), kShutdownGrace);
    result = http.Shutdown(deadline);
    if (!result) http.Close();
  } else {
    http.Close();
  }
  ctx->RemoveCallback(cb);
  serving.join();
  ::unlink(socket_path_.c_str());
  return result;
}

}  // namespace agent
