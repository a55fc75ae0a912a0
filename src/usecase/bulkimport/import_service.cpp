#include "usecase/bulkimport/import_service.h"

#include <chrono>
#include <map>
#include <utility>

#include "base/strings.h"
#include "domain/node_aggregate.h"
#include "domain/node_identity.h"
#include "domain/values.h"
#include "usecase/node/job_records.h"
#include "usecase/node/validation.h"
#include "usecase/port/backend.h"

namespace usecase::bulkimport {
namespace {

using base::json::F;
using base::json::Presence;

// What a row would create, worked out without the store.
struct Candidate {
  std::string code, node_id, unit, subnet;
};

Candidate candidateOf(const ImportRow& row) {
  Candidate c;
  c.code = domain::normalizeRequestedCode(row.input.Code);
  c.node_id = domain::canonicalNodeIDFromCode(c.code);
  c.unit = domain::systemdUnitNameFromCode(c.code);
  c.subnet = base::TrimSpaceCopy(row.input.Route.RemoteSubnet);
  return c;
}

// Who holds each node id, unit name and subnet: the store's nodes, then the rows before.
class Holders {
 public:
  base::Status Load(const base::ContextPtr& ctx, repository::Tx& tx) {
    ASSIGN_OR_RETURN(auto nodes, tx.NodeAggregates().List(ctx));
    for (const domain::NodeAggregate& a : nodes) {
      ids_.emplace(a.ID(), "stored node " + a.ID());
      if (a.service) units_.emplace(a.service->SystemdUnitName, "stored node " + a.ID());
      if (a.route) subnets_.emplace(a.route->RemoteSubnet, "stored node " + a.ID());
    }
    return base::Ok();
  }

  // The problems of `c` against what is held; then `c` holds its keys for the rows after it.
  void Check(const Candidate& c, std::int64_t row, std::vector<std::string>& errors) {
    auto check = [&](std::map<std::string, std::string>& by, const std::string& key,
                     std::string_view what) {
      if (key.empty()) return true;
      auto [it, fresh] = by.emplace(key, "row " + std::to_string(row));
      if (!fresh) errors.push_back(std::string(what) + " " + key + " is taken by " + it->second);
      return fresh;
    };
    // A node id that is taken says it all: its unit name is taken with it.
    if (!check(ids_, c.node_id, "node id")) return;
    check(units_, c.unit, "unit name");
    check(subnets_, c.subnet, "remote_subnet");
  }

 private:
  std::map<std::string, std::string> ids_, units_, subnets_;
};

}  // namespace

const base::json::Fields<RowReport>& RowReport::JsonFields() {
  static const base::json::Fields<RowReport> f = {
      F("row", &RowReport::row),
      F("line", &RowReport::line, Presence::kOmitEmpty),
      F("code", &RowReport::code),
      F("node_id", &RowReport::node_id),
      F("status", &RowReport::status),
      F("errors", &RowReport::errors),
      F("job_id", &RowReport::job_id, Presence::kOmitEmpty),
  };
  return f;
}

const base::json::Fields<ImportReport>& ImportReport::JsonFields() {
  static const base::json::Fields<ImportReport> f = {
      F("dry_run", &ImportReport::dry_run),
      F("rows", &ImportReport::rows),
      F("valid", &ImportReport::valid),
      F("invalid", &ImportReport::invalid),
      F("created", &ImportReport::created),
      F("errors", &ImportReport::errors),
      F("report", &ImportReport::report),
  };
  return f;
}

NodeImportService::NodeImportService(std::shared_ptr<repository::Store> store,
                                     std::shared_ptr<const base::Clock> clock,
                                     std::shared_ptr<port::ChangeNotices> notices)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      notices_(std::move(notices)) {}

base::Result<ImportReport> NodeImportService::Import(const base::ContextPtr& ctx,
                                                     std::vector<ImportRow> rows,
                                                     std::vector<std::string> file_errors,
                                                     bool dry_run) {
  ImportReport out;
  out.dry_run = dry_run;
  out.errors = std::move(file_errors);
  if (rows.size() > kMaxRows) {
    out.errors.push_back("at most " + std::to_string(kMaxRows) + " rows at once, not " +
                         std::to_string(rows.size()));
  }
  if (!out.errors.empty()) return out;
  out.rows = static_cast<std::int64_t>(rows.size());

  // Each row's own problems, before the store is looked at.
  std::vector<Candidate> candidates;
  for (ImportRow& row : rows) {
    candidates.push_back(candidateOf(row));
    if (row.errors.empty()) {
      for (std::string& p : node::createProblems(row.input, candidates.back().code)) {
        row.errors.push_back(std::move(p));
      }
    }
  }
  const base::Time now = clock_->Now();
  const std::string reason = "bulk import of " + std::to_string(rows.size()) + " rows";
  auto pass = [&](repository::Tx& tx, bool write) -> base::Status {
    out.report.clear();
    out.valid = out.invalid = out.created = 0;
    Holders holders;
    RETURN_IF_ERROR(holders.Load(ctx, tx));
    for (size_t i = 0; i < rows.size(); ++i) {
      const ImportRow& row = rows[i];
      const Candidate& c = candidates[i];
      RowReport r{.row = row.row,
                  .line = row.line,
                  .code = c.code,
                  .node_id = c.node_id,
                  .status = "",
                  .errors = row.errors,
                  .job_id = ""};
      if (r.errors.empty()) holders.Check(c, row.row, r.errors);
      if (!r.errors.empty()) {
        r.status = kRowInvalid;
        ++out.invalid;
        out.report.push_back(std::move(r));
        continue;
      }
      ++out.valid;
      r.status = kRowValid;
      if (write) {
        // Each node takes an instant of its own, so that the job ids stay apart.
        const base::Time at = now.Add(std::chrono::nanoseconds(out.created));
        const domain::NodeAggregate node = domain::NodeAggregate::Create(row.input, c.code, at);
        const domain::Job job = node::newJob(domain::kJobNodeCreate, node.ID(), at);
        domain::AuditLog audit = node::newAuditLog(domain::kJobNodeCreate, node.ID(), at);
        audit.Reason = reason;
        RETURN_IF_ERROR(tx.NodeAggregates().Save(ctx, nullptr, node));
        RETURN_IF_ERROR(tx.Jobs().Save(ctx, job));
        RETURN_IF_ERROR(tx.AuditLogs().Save(ctx, audit));
        r.status = kRowCreated;
        r.job_id = job.ID;
        ++out.created;
      }
      out.report.push_back(std::move(r));
    }
    return base::Ok();
  };
  if (dry_run) {
    RETURN_IF_ERROR(store_->View(ctx, [&](repository::Tx& tx) { return pass(tx, false); }));
    return out;
  }
  RETURN_IF_ERROR(store_->Update(ctx, [&](repository::Tx& tx) { return pass(tx, true); }));
  if (out.created > 0) port::NotifyChange(notices_.get(), port::snapshot_reason::kNodeCreate, true);
  return out;
}

}  // namespace usecase::bulkimport
