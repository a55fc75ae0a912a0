// retention_bench: the store under a long run of changes, each adding a job and an audit entry
// as the node commands do, with the retention limits at their defaults (100,000 each). Every
// 25,000 changes it prints the store file's size, the jobs and entries kept and the mean time
// of a change over the last 25,000, so that the size can be seen to level off once the limits
// are reached and the time per change to stay flat while pruning. Run on demand:
//   build/release/bin/retention_bench [changes] [directory]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "domain/values.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A node.update job as the dispatcher leaves it, and the change's audit entry.
domain::Job jobAt(const base::Time& t, long i) {
  domain::Job j;
  j.ID = domain::JobID(t);
  j.JobType = domain::kJobNodeUpdate;
  j.TargetType = domain::kTargetNode;
  j.TargetID = "sstp_branch_office_" + std::to_string(i % 500);
  j.PreviousTargetID = j.TargetID;
  j.PreviousUnitName = "sstpBranchOffice" + std::to_string(i % 500) + ".service";
  j.Status = domain::kJobSucceeded;
  j.StartedAt = t;
  j.FinishedAt = t;
  j.CreatedAt = t;
  j.UpdatedAt = t;
  j.Version = 3;
  return j;
}

domain::AuditLog entryAt(const base::Time& t, long i) {
  domain::AuditLog e;
  e.ID = domain::AuditID(t);
  e.Action = domain::kJobNodeUpdate;
  e.ObjectType = domain::kObjectNode;
  e.ObjectID = "sstp_branch_office_" + std::to_string(i % 500);
  e.Result = domain::kAuditAccepted;
  e.CreatedAt = t;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const long changes = argc > 1 ? std::atol(argv[1]) : 300000;
  fs::path dir =
      argc > 2 ? fs::path(argv[2])
               : fs::temp_directory_path() / ("retention-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "panel.db").string();
  auto ctx = base::Context::Background();
  auto opened = kvstore::DB::Open(ctx, path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<kvstore::DB> db = std::move(*opened);
  kvstore::Store store(*db);  // the default limits

  std::printf("%9s %12s %9s %9s %14s\n", "changes", "file(bytes)", "jobs", "audit", "us/change");
  base::Time t = base::Time::FromUnixNano(1718000000000000000);
  auto window_start = Clock::now();
  for (long i = 1; i <= changes; ++i) {
    t = t.Add(std::chrono::milliseconds(1));
    auto st = store.Update(ctx, [&](repository::Tx& tx) -> base::Status {
      RETURN_IF_ERROR(tx.Jobs().Save(ctx, jobAt(t, i)));
      return tx.AuditLogs().Save(ctx, entryAt(t, i));
    });
    if (!st) {
      std::fprintf(stderr, "change %ld: %s\n", i, st.error().Text().c_str());
      return 1;
    }
    if (i % 25000 == 0) {
      double us =
          std::chrono::duration<double, std::micro>(Clock::now() - window_start).count() / 25000;
      size_t jobs = 0, audit = 0;
      (void)store.View(ctx, [&](repository::Tx& tx) -> base::Status {
        jobs = tx.Jobs().List(ctx)->size();
        audit = tx.AuditLogs().List(ctx)->size();
        return base::Ok();
      });
      std::printf("%9ld %12ju %9zu %9zu %14.1f\n", i, static_cast<uintmax_t>(fs::file_size(path)),
                  jobs, audit, us);
      std::fflush(stdout);
      window_start = Clock::now();
    }
  }
  (void)db->Close();
  fs::remove_all(dir);
  return 0;
}
