// Jobs in bucket "jobs", keyed by job id. Save replaces the whole record; that is how the
// dispatcher moves a job through its states. A save that adds a job keeps the bucket at its
// newest `retention` jobs, never removing a pending or running one (see retention.h).
#pragma once

#include <cstddef>
#include <functional>

#include "storage/kvstore/retention.h"
#include "storage/kvstore/tx_scope.h"
#include "storage/repository/job_repository.h"

namespace kvstore {

class JobRepository final : public repository::JobRepository {
 public:
  explicit JobRepository(TxScope scope, std::size_t retention = kDefaultJobRetention)
      : scope_(scope), retention_(retention) {}

  base::Result<domain::Job> Get(const base::ContextPtr& ctx, std::string_view id) override;
  // Newest created_at first.
  base::Result<std::vector<domain::Job>> List(const base::ContextPtr& ctx) override;
  base::Result<std::vector<domain::Job>> ListWithStatus(const base::ContextPtr& ctx,
                                                        std::string_view status) override;
  base::Result<std::size_t> CountWithStatus(const base::ContextPtr& ctx,
                                            std::string_view status) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::Job& job) override;

 private:
  base::Result<std::vector<domain::Job>> listIf(
      const base::ContextPtr& ctx, const std::function<bool(const domain::Job&)>& keep);

  TxScope scope_;
  std::size_t retention_;
};

}  // namespace kvstore
