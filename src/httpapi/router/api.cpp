#include "httpapi/router/router.h"

#include <atomic>
#include <charconv>

#include "base/coalescer.h"
#include "base/strings.h"
#include "httpapi/response/response.h"
#include "httpapi/router/nat_routes.h"
#include "httpapi/router/network_routes.h"
#include "httpapi/router/requests.h"
#include "httpui/console.h"
#include "net/router.h"
#include "usecase/audit/query_service.h"
#include "usecase/job/query_service.h"
#include "usecase/nat/errors.h"
#include "usecase/network/errors.h"
#include "usecase/node/action_service.h"
#include "usecase/node/command_service.h"
#include "usecase/node/errors.h"
#include "usecase/node/logs_query_service.h"
#include "usecase/node/query_service.h"
#include "usecase/port/host_busy.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/query_service.h"

namespace router {
namespace {

using base::json::Encode;
using response::writeError;

// The errors the use cases own, each with the one answer it gets on whatever route it arises.
struct KnownError {
  const base::Error* sentinel;
  std::string_view code;
  int status;
};
const KnownError kKnownErrors[] = {
    {&usecase::node::ErrNodeNotFound, response::kNodeNotFound, 404},
    {&usecase::node::ErrAlreadyExists, response::kNodeExists, 409},
    {&usecase::node::ErrVersionMismatch, response::kVersionMismatch, 409},
    {&usecase::node::ErrInvalidMode, response::kInvalidRequest, 400},
    {&usecase::port::ErrHostBusy, response::kAgentError, 503},
    {&usecase::nat::ErrRuleNotFound, response::kNATRuleNotFound, 404},
    {&usecase::nat::ErrVersionMismatch, response::kVersionMismatch, 409},
    {&usecase::network::ErrVersionMismatch, response::kVersionMismatch, 409},
};

// What a route answers for every other error.
struct Fallback {
  std::string_view code;
  int status;
};
constexpr Fallback kStorageError{response::kStorageError, 500};
constexpr Fallback kInvalidRequest{response::kInvalidRequest, 400};
constexpr Fallback kAgentError{response::kAgentError, 500};

// The known errors are matched by identity through any wrapping, in the table's order; the
// message is always the error's full text.
net::Response mapError(const base::Error& err, Fallback fallback) {
  for (const KnownError& known : kKnownErrors) {
    if (base::Is(err, *known.sentinel)) return writeError(known.status, known.code, err.Text());
  }
  return writeError(fallback.status, fallback.code, err.Text());
}

net::Response notAvailable(std::string_view what) {
  return writeError(503, response::kNotAvailable,
                    std::string(what) + " is not available in this build of vpndeck yet");
}

// "limit" as a decimal integer; missing or unreadable is 0 (the query's default then applies).
std::int64_t limitParam(const net::Request& r) {
  std::string v = r.QueryValue("limit");
  std::int64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
  return n;
}

class Routes {
 public:
  explicit Routes(Dependencies deps) : deps_(std::move(deps)) {}

  void Register(net::Router& mux) {
    mux.Handle("GET", "/{path...}", [](net::Request& r) { return httpui::Handler(r); });
    mux.HandleInline("GET", "/healthz", [](net::Request&) {
      return response::WriteJSON(200, R"({"service":"vpndeck","status":"ok"})");
    });
    registerSystem(mux);
    registerSystemActionRoutes(mux, deps_);
    registerNodes(mux);
    RegisterNATRoutes(mux, deps_, steps());
    RegisterNetworkRoutes(mux, deps_, steps());
    mux.Handle("GET", "/api/v1/jobs", [this](net::Request& r) {
      if (!deps_.JobQuery) return notAvailable("the job list");
      auto jobs = deps_.JobQuery->List(r.ctx);
      if (!jobs) return mapError(jobs.error(), kStorageError);
      return response::WriteData(r, Encode(*jobs));
    });
    mux.Handle("GET", "/api/v1/audit/logs", [this](net::Request& r) {
      if (!deps_.AuditQuery) return notAvailable("the audit log");
      auto logs = deps_.AuditQuery->List(r.ctx);
      if (!logs) return mapError(logs.error(), kStorageError);
      return response::WriteData(r, Encode(*logs));
    });
  }

 private:
  void publish(const std::string& reason) const { publishSnapshot(deps_, reason); }

  // 202 with the job id, after publishing (when the route has a reason) and waking the
  // dispatcher.
  net::Response accepted(const net::Request& r, const domain::Job& job,
                         const std::string& reason) const {
    if (!reason.empty()) publish(reason);
    if (deps_.OnJobQueued) deps_.OnJobQueued();
    return response::writeAcceptedJob(r, job.ID);
  }

  // The steps the route files share with the routes here.
  RouteSteps steps() const {
    return RouteSteps{
        .map_error =
            [](const base::Error& err, std::string_view code, int status) {
              return mapError(err, Fallback{code, status});
            },
        .publish = [this](const std::string& reason) { publish(reason); },
        .accepted = [this](const net::Request& r, const domain::Job& job,
                           const std::string& reason) { return accepted(r, job, reason); },
        .not_available = [](std::string_view what) { return notAvailable(what); },
    };
  }

  void registerSystem(net::Router& mux) {
    mux.Handle("GET", "/api/v1/system/health", [this](net::Request& r) {
      if (!deps_.SystemQuery) return notAvailable("the health report");
      auto h = deps_.SystemQuery->GetHealth(r.ctx);
      if (!h) return mapError(h.error(), {response::kStorageError, 503});
      return response::WriteData(r, Encode(*h));
    });
    mux.Handle("GET", "/api/v1/system/storage", [this](net::Request& r) {
      if (!deps_.SystemQuery) return notAvailable("the storage report");
      auto h = deps_.SystemQuery->GetHealth(r.ctx);
      if (!h) return mapError(h.error(), {response::kStorageError, 503});
      return response::WriteData(r, Encode(h->storage));
    });
    mux.Handle("GET", "/api/v1/system/events", [this](net::Request& r) {
      if (!deps_.SystemEventsQuery) return notAvailable("the event list");
      auto events = deps_.SystemEventsQuery->List(r.ctx);
      if (!events) return mapError(events.error(), kStorageError);
      return response::WriteData(r, Encode(*events));
    });
    mux.Handle("GET", "/api/v1/dashboard", [this](net::Request& r) {
      if (!deps_.DashboardQuery) return notAvailable("the dashboard");
      auto d = deps_.DashboardQuery->Get(r.ctx);
      if (!d) return mapError(d.error(), kStorageError);
      return response::WriteData(r, Encode(*d));
    });
  }

  void registerNodes(net::Router& mux) {
    using namespace usecase::node;
    mux.Handle("GET", "/api/v1/nodes", [this](net::Request& r) {
      if (!deps_.NodeQuery) return notAvailable("the node list");
      auto listed =
          node_lists_.Run(r.ctx, [this](const base::ContextPtr& ctx) -> base::Result<std::string> {
            ASSIGN_OR_RETURN(auto nodes, deps_.NodeQuery->List(ctx));
            // The last list's size, and an eighth more: the text grows without being copied.
            base::json::Writer w;
            const size_t last = node_list_bytes_.load(std::memory_order_relaxed);
            w.Reserve(last + last / 8);
            base::json::Codec<decltype(nodes)>::Write(w, nodes);
            node_list_bytes_.store(w.str().size(), std::memory_order_relaxed);
            return w.Take();
          });
      if (!listed) return mapError(listed.error(), kStorageError);
      return response::WriteData(r, **listed);
    });
    mux.Handle("GET", "/api/v1/nodes/{node_id}", [this](net::Request& r) {
      if (!deps_.NodeQuery) return notAvailable("node details");
      auto details = deps_.NodeQuery->GetDetails(r.ctx, r.PathValue("node_id"));
      if (!details) {
        return mapError(details.error(), kStorageError);
      }
      details->Node.Password.clear();  // a node password never leaves the controller
      return response::WriteData(r, Encode(*details));
    });
    mux.Handle("GET", "/api/v1/nodes/{node_id}/logs", [this](net::Request& r) {
      if (!deps_.NodeLogsQuery) return notAvailable("node logs");
      auto logs = deps_.NodeLogsQuery->List(r.ctx, r.PathValue("node_id"), r.QueryValue("source"),
                                            limitParam(r));
      if (!logs) {
        return mapError(logs.error(), kAgentError);
      }
      return response::WriteData(r, Encode(*logs));
    });
    mux.Handle("POST", "/api/v1/nodes", [this](net::Request& r) {
      if (!deps_.NodeCommand) return notAvailable("node changes");
      createNodeRequest body;
      if (auto st = response::decodeJSON(r, body); !st) {
        return writeError(400, response::kInvalidRequest, st.error().Text());
      }
      auto job = deps_.NodeCommand->Create(r.ctx, body.ToInput());
      if (!job) {
        return mapError(job.error(), kInvalidRequest);
      }
      return accepted(r, *job, snapshot_reason::kNodeCreate);
    });
    mux.Handle("PATCH", "/api/v1/nodes/{node_id}", [this](net::Request& r) {
      if (!deps_.NodeCommand) return notAvailable("node changes");
      updateNodeRequest body;
      if (auto st = response::decodeJSON(r, body); !st) {
        return writeError(400, response::kInvalidRequest, st.error().Text());
      }
      auto job = deps_.NodeCommand->Update(r.ctx, r.PathValue("node_id"), body.ToInput());
      if (!job) {
        return mapError(job.error(), kInvalidRequest);
      }
      return accepted(r, *job, snapshot_reason::kNodeUpdate);
    });
    mux.Handle("DELETE", "/api/v1/nodes/{node_id}", [this](net::Request& r) {
      if (!deps_.NodeCommand) return notAvailable("node changes");
      archiveRequest body;
      if (auto st = response::decodeJSON(r, body); !st) {
        return writeError(400, response::kInvalidRequest, st.error().Text());
      }
      ArchiveInput in{body.version, body.mode};
      bool archive = base::AsciiLower(base::TrimSpace(body.mode)) == "archive";
      std::string id = r.PathValue("node_id");
      auto job = archive ? deps_.NodeCommand->Archive(r.ctx, id, in)
                         : deps_.NodeCommand->Delete(r.ctx, id, in);
      if (!job) {
        return mapError(job.error(), kInvalidRequest);
      }
      return accepted(r, *job,
                      archive ? snapshot_reason::kNodeArchive : snapshot_reason::kNodeDelete);
    });
    auto action = [this, &mux](const std::string& name,
                               base::Result<domain::Job> (ActionService::*op)(
                                   const base::ContextPtr&, const std::string&)) {
      mux.Handle("POST", "/api/v1/nodes/{node_id}/actions/" + name, [this, op](net::Request& r) {
        if (!deps_.NodeAction) return notAvailable("node actions");
        auto job = ((*deps_.NodeAction).*op)(r.ctx, r.PathValue("node_id"));
        if (!job) {
          return mapError(job.error(), kStorageError);
        }
        return accepted(r, *job, "");
      });
    };
    action("start", &ActionService::Start);
    action("stop", &ActionService::Stop);
    action("restart", &ActionService::Restart);
  }

  Dependencies deps_;
  // The encoded node list. Callers at once share one list that began after they asked: each
  // sees every record written and every unit reported before its request, and many callers
  // cost about two lists in processor time and memory instead of one each.
  base::Coalescer<std::string> node_lists_;
  std::atomic<size_t> node_list_bytes_{0};  // the size of the last list encoded
};

}  // namespace

net::Service New(Dependencies deps) {
  auto routes = std::make_shared<Routes>(std::move(deps));
  auto mux = std::make_shared<net::Router>();
  routes->Register(*mux);
  return {[routes, mux](net::Request& r) { return mux->Serve(r); },
          [mux](const net::Request& r) { return mux->ServesInline(r); }};
}

}  // namespace router
