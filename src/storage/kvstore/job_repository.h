// Jobs in bucket "jobs", keyed by job id. Save replaces the whole record; that is how the
// dispatcher moves a job through its states.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/job_repository.h"

namespace kvstore {

class JobRepository final : public repository::JobRepository {
 public:
  explicit JobRepository(DB& db) : scope_(db) {}
  explicit JobRepository(engine::Tx& tx) : scope_(tx) {}

  base::Result<domain::Job> Get(const base::ContextPtr& ctx, std::string_view id) override;
  // Newest created_at first.
  base::Result<std::vector<domain::Job>> List(const base::ContextPtr& ctx) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::Job& job) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
