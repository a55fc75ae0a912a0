#include "storage/kvstore/job_repository.h"

#include <algorithm>
#include <string>

#include "domain/values.h"
#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

constexpr std::string_view kJobsMissing = "jobs bucket missing";
constexpr std::string_view kJobsDecode = "decode job";

// A job still waiting or running stays, however old: the dispatcher has yet to record its end.
// One that no longer decodes is let go with the others.
bool prunable(std::string_view value) {
  auto job = DecodeRecord<domain::Job>(value, kJobsDecode);
  return !job || (job->Status != domain::kJobPending && job->Status != domain::kJobRunning);
}

}  // namespace

base::Result<domain::Job> JobRepository::Get(const base::ContextPtr& ctx, std::string_view id) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * jobs, RequireBucket(tx, kJobsBucket, kJobsMissing));
    ASSIGN_OR_RETURN(raw, GetCopy(*jobs, id));
    return base::Ok();
  }));
  if (!raw.has_value()) return base::Fail(repository::ErrNotFound);
  return DecodeRecord<domain::Job>(*raw, kJobsDecode);
}

base::Result<std::vector<domain::Job>> JobRepository::List(const base::ContextPtr& ctx) {
  return listIf(ctx, [](const domain::Job&) { return true; });
}

base::Result<std::vector<domain::Job>> JobRepository::ListWithStatus(const base::ContextPtr& ctx,
                                                                     std::string_view status) {
  // The captured view does not own its text; that is enough because listIf has finished with the
  // filter before it returns.
  return listIf(ctx, [status](const domain::Job& j) { return j.Status == status; });
}

base::Result<std::size_t> JobRepository::CountWithStatus(const base::ContextPtr& ctx,
                                                         std::string_view status) {
  // A job is stored as the compact JSON of its record, so one in `status` holds this text; the
  // others (most of a table of finished jobs) are passed over without being decoded.
  const std::string needle = "\"status\":\"" + std::string(status) + "\"";
  std::size_t n = 0;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    n = 0;
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kJobsBucket, kJobsMissing));
    engine::Cursor c = bucket->NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      if (c.IsBucket() || c.value().find(needle) == std::string_view::npos) continue;
      ASSIGN_OR_RETURN(domain::Job job, DecodeRecord<domain::Job>(c.value(), kJobsDecode));
      if (job.Status == status) ++n;
    }
    return c.status();
  }));
  return n;
}

base::Result<std::vector<domain::Job>> JobRepository::listIf(
    const base::ContextPtr& ctx, const std::function<bool(const domain::Job&)>& keep) {
  std::vector<domain::Job> jobs;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kJobsBucket, kJobsMissing));
    ASSIGN_OR_RETURN(jobs, DecodeValuesIf<domain::Job>(*bucket, kJobsDecode, keep));
    return base::Ok();
  }));
  std::stable_sort(jobs.begin(), jobs.end(), [](const domain::Job& a, const domain::Job& b) {
    return a.CreatedAt > b.CreatedAt;
  });
  return jobs;
}

base::Status JobRepository::Save(const base::ContextPtr& ctx, const domain::Job& job) {
  if (job.ID.empty()) return base::Fail("job id is required");
  const std::string value = base::json::Encode(job);
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * jobs, RequireBucket(tx, kJobsBucket, kJobsMissing));
    ASSIGN_OR_RETURN(std::optional<std::string_view> existing, jobs->Get(job.ID));
    RETURN_IF_ERROR(WrapStatus("save job", jobs->Put(job.ID, value)));
    if (existing) return base::Ok();  // a job moving on: the count stays
    return WrapStatus("prune jobs", NoteInsertAndPrune(*jobs, retention_, prunable));
  });
}

}  // namespace kvstore
