// Jobs in bucket "jobs", keyed by job id. Save replaces the whole record; that is how the
// dispatcher moves a job through its states.
#pragma once

#include <functional>

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/job_repository.h"

namespace kvstore {

class JobRepository final : public repository::JobRepository {
 public:
  explicit JobRepository(TxScope scope) : scope_(scope) {}

  base::Result<domain::Job> Get(const base::ContextPtr& ctx, std::string_view id) override;
  // Newest created_at first.
  base::Result<std::vector<domain::Job>> List(const base::ContextPtr& ctx) override;
  base::Result<std::vector<domain::Job>> ListWithStatus(const base::ContextPtr& ctx,
                                                        std::string_view status) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::Job& job) override;

 private:
  base::Result<std::vector<domain::Job>> listIf(
      const base::ContextPtr& ctx, const std::function<bool(const domain::Job&)>& keep);

  TxScope scope_;
};

}  // namespace kvstore
