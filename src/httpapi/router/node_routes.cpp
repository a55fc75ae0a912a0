// The node routes under /api/v1/nodes: the list (whole, or a page of it searched, filtered and
// sorted), one node's details (without its password), its logs, create, change, archive or
// delete (202 with the queued job), and the start, stop and restart actions, on one node or on
// up to 1,000 at once. A read that revalidates (If-None-Match) and a page may be answered from
// the agent's listing of the last moment (usecase::node::QueryService).
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/coalescer.h"
#include "base/strings.h"
#include "domain/values.h"
#include "httpapi/router/requests.h"
#include "httpapi/router/route_table.h"
#include "storage/repository/errors.h"
#include "usecase/node/action_service.h"
#include "usecase/node/command_service.h"
#include "usecase/node/errors.h"
#include "usecase/node/list_page.h"
#include "usecase/node/logs_query_service.h"
#include "usecase/node/query_service.h"

namespace router {
namespace {

using enum ErrorKind;
using usecase::node::ErrAlreadyExists;
using usecase::node::ErrInvalidListParameter;
using usecase::node::ErrVersionMismatch;
constexpr const base::Error* kNotFound = &repository::ErrNotFound;

// "limit" as a decimal integer; missing or unreadable is 0 (the query's default then applies).
std::int64_t limitParam(const net::Request& r) {
  std::string v = r.QueryValue("limit");
  std::int64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
  return n;
}

// A read that sends the tag of the answer it holds: it may be answered from the agent's listing
// of the last moment.
bool revalidates(const net::Request& r) { return !r.headers.Get("If-None-Match").empty(); }
using Reuse = usecase::node::QueryService::LiveReuse;

// The encoded node list, and whether it lacks the agent's part.
struct EncodedList {
  std::string text;
  bool live_missing = false;
  base::Time stamped_at;  // the read time on its live rows
};

// The answers of GET /api/v1/nodes.
// - A plain read: callers at once share one list that began after they asked; each sees every
//   record written and every unit reported before its request, and many callers cost about two
//   lists in processor time and memory instead of one each.
// - A read that revalidates the whole list takes the query's recent list, and the tag of that
//   list is made once: while the list is the same, a tag that still holds is a 304 at once.
// - A page is a slice of the query's recent list.
class NodeLists {
 public:
  explicit NodeLists(std::shared_ptr<usecase::node::QueryService> query)
      : query_(std::move(query)) {}

  base::Result<net::Response> Plain(const net::Request& r) {
    ASSIGN_OR_RETURN(
        auto list,
        lists_.Run(r.ctx, [this](const base::ContextPtr& c) -> base::Result<EncodedList> {
          usecase::port::LivePart live;
          ASSIGN_OR_RETURN(auto nodes, query_->List(c, &live));
          return EncodedList{
              .text = encode(nodes), .live_missing = live.missing, .stamped_at = live.stamped_at};
        }));
    return response::WriteData(r, list->text, {.agent_unavailable = list->live_missing},
                               list->stamped_at);
  }

  base::Result<net::Response> Revalidated(const net::Request& r) {
    ASSIGN_OR_RETURN(auto list, query_->RecentList(r.ctx));
    const response::MetaNotes notes{.agent_unavailable = list->Live().missing};
    std::string tag;
    {
      std::lock_guard lock(tagged_mu_);
      if (tagged_.lock() == list) tag = tag_;
    }
    if (!tag.empty()) {
      if (auto not_modified = response::NotModified(r, tag)) return *std::move(not_modified);
    }
    const std::string text = encode(list->Rows());
    if (tag.empty()) {
      tag = response::DataTag(text, notes, list->Live().stamped_at);
      std::lock_guard lock(tagged_mu_);
      tagged_ = list;
      tag_ = tag;
    }
    return response::WriteTaggedData(r, text, notes, tag);
  }

  base::Result<net::Response> Page(const net::Request& r, const usecase::node::ListQuery& query) {
    ASSIGN_OR_RETURN(auto list, query_->RecentList(r.ctx));
    usecase::node::ListPage page = list->Page(query);
    base::json::Writer w;
    base::json::Codec<decltype(page.rows)>::Write(w, page.rows);
    return response::WriteData(
        r, w.str(),
        {.agent_unavailable = list->Live().missing,
         .list = response::ListCounts{.total = static_cast<std::int64_t>(page.total),
                                      .matched = static_cast<std::int64_t>(page.matched),
                                      .next_cursor = std::move(page.next_cursor)}},
        list->Live().stamped_at);
  }

 private:
  std::string encode(const std::vector<domain::NodeOverview>& nodes) {
    // The last list's size, and an eighth more: the text grows without being copied.
    base::json::Writer w;
    const size_t last = last_bytes_.load(std::memory_order_relaxed);
    w.Reserve(last + last / 8);
    base::json::Codec<std::vector<domain::NodeOverview>>::Write(w, nodes);
    last_bytes_.store(w.str().size(), std::memory_order_relaxed);
    return w.Take();
  }

  std::shared_ptr<usecase::node::QueryService> query_;
  base::Coalescer<EncodedList> lists_;
  std::atomic<size_t> last_bytes_{0};
  std::mutex tagged_mu_;  // guards the two below
  // The list whose tag is known; not owned, so that it goes when the query lets go of it.
  std::weak_ptr<const usecase::node::KeptList> tagged_;
  std::string tag_;
};

}  // namespace

std::vector<Route> NodeRoutes(const Dependencies& d) {
  auto lists = std::make_shared<NodeLists>(d.NodeQuery);
  auto query = d.NodeQuery;
  auto logs = d.NodeLogsQuery;
  auto commands = d.NodeCommand;
  auto actions = d.NodeAction;
  using Actions = usecase::node::ActionService;
  auto action = [actions](base::Result<domain::Job> (Actions::*op)(const base::ContextPtr&,
                                                                   const std::string&)) {
    return Queuing(
        [actions, op](net::Request& r) { return ((*actions).*op)(r.ctx, r.PathValue("node_id")); });
  };
  // 202 with a job per known node and the ids that are not; the ids are checked first.
  auto bulk = [actions](std::string_view job_type) {
    return WithBody<BulkActionRequest>([actions, job_type](
                                           net::Request& r,
                                           BulkActionRequest& body) -> base::Result<net::Response> {
      if (body.node_ids.empty() || body.node_ids.size() > Actions::kMaxBulkNodes) {
        return response::writeError(400, response::kInvalidRequest,
                                    "node_ids: from 1 to 1000 node ids");
      }
      ASSIGN_OR_RETURN(auto done, actions->Bulk(r.ctx, job_type, body.node_ids));
      base::json::Writer w;
      w.BeginObject();
      w.Key("jobs");
      w.BeginArray();
      for (const domain::Job& job : done.jobs) {
        w.BeginObject();
        w.Key("node_id");
        w.String(job.TargetID);
        w.Key("job_id");
        w.String(job.ID);
        w.EndObject();
      }
      w.EndArray();
      w.Key("not_found");
      base::json::Codec<std::vector<std::string>>::Write(w, done.not_found);
      w.EndObject();
      return response::WriteJSON(202, response::Envelope(w.str(), r.headers.Get("X-Request-ID")));
    });
  };
  const ErrorRow change_row{{{kNotFound, kNodeNotFound}, {&ErrVersionMismatch, kVersionMismatch}},
                            kInvalidRequest};
  const ErrorRow action_row{{{kNotFound, kNodeNotFound}}, kStorageError};

  return {
      {"GET",
       "/api/v1/nodes",
       {{{&ErrInvalidListParameter, kInvalidRequest}}, kStorageError},
       [lists](net::Request& r) -> base::Result<net::Response> {
         ASSIGN_OR_RETURN(auto paged, usecase::node::ParseListQuery(net::ParseQuery(r.query)));
         if (paged) return lists->Page(r, *paged);
         if (revalidates(r)) return lists->Revalidated(r);
         return lists->Plain(r);
       },
       kAsksAgent},
      {"POST",
       "/api/v1/nodes",
       {{{&ErrAlreadyExists, kNodeExists}}, kInvalidRequest},
       QueuingWithBody<createNodeRequest>([commands](net::Request& r, createNodeRequest& body) {
         return commands->Create(r.ctx, body.ToInput());
       })},
      {"GET",
       "/api/v1/nodes/{node_id}",
       {{{kNotFound, kNodeNotFound}}, kStorageError},
       ReadingLive([query](net::Request& r,
                           usecase::port::LivePart* live) -> base::Result<domain::NodeDetails> {
         ASSIGN_OR_RETURN(auto details,
                          query->GetDetails(r.ctx, r.PathValue("node_id"), live,
                                            revalidates(r) ? Reuse::kRecent : Reuse::kNever));
         details.Node.Password.clear();  // a node password never leaves vpndeck
         return details;
       }),
       kAsksAgent},
      {"GET",
       "/api/v1/nodes/{node_id}/logs",
       {{{kNotFound, kNodeNotFound}}, kAgentError},
       Reading([logs](net::Request& r) {
         return logs->List(r.ctx, r.PathValue("node_id"), r.QueryValue("source"), limitParam(r));
       }),
       kAsksAgent},
      {"PATCH", "/api/v1/nodes/{node_id}", change_row,
       QueuingWithBody<updateNodeRequest>([commands](net::Request& r, updateNodeRequest& body) {
         return commands->Update(r.ctx, r.PathValue("node_id"), body.ToInput());
       })},
      // "archive" (trimmed, any case) archives; anything else deletes. Either command takes the
      // mode as sent and accepts only its own exact mode.
      {"DELETE", "/api/v1/nodes/{node_id}", change_row,
       QueuingWithBody<archiveRequest>([commands](net::Request& r, archiveRequest& body) {
         usecase::node::ArchiveInput in{body.version, body.mode};
         const std::string id = r.PathValue("node_id");
         return base::AsciiLower(base::TrimSpace(body.mode)) == "archive"
                    ? commands->Archive(r.ctx, id, in)
                    : commands->Delete(r.ctx, id, in);
       })},
      {"POST", "/api/v1/nodes/actions/start", {{}, kStorageError}, bulk(domain::kJobNodeStart)},
      {"POST", "/api/v1/nodes/actions/stop", {{}, kStorageError}, bulk(domain::kJobNodeStop)},
      {"POST", "/api/v1/nodes/actions/restart", {{}, kStorageError}, bulk(domain::kJobNodeRestart)},
      {"POST", "/api/v1/nodes/{node_id}/actions/start", action_row, action(&Actions::Start)},
      {"POST", "/api/v1/nodes/{node_id}/actions/stop", action_row, action(&Actions::Stop)},
      {"POST", "/api/v1/nodes/{node_id}/actions/restart", action_row, action(&Actions::Restart)},
  };
}

}  // namespace router
