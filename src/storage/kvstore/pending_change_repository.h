// The waiting change under the key "current" and the last revert under "last_revert" of the
// bucket "pending_changes".
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/pending_change_repository.h"

namespace kvstore {

class PendingChangeRepository final : public repository::PendingChangeRepository {
 public:
  explicit PendingChangeRepository(TxScope scope) : scope_(scope) {}

  base::Result<domain::PendingChange> Current(const base::ContextPtr& ctx) override;
  base::Status SaveCurrent(const base::ContextPtr& ctx,
                           const domain::PendingChange& change) override;
  base::Status DeleteCurrent(const base::ContextPtr& ctx) override;
  base::Result<domain::ChangeRevert> LastRevert(const base::ContextPtr& ctx) override;
  base::Status SaveLastRevert(const base::ContextPtr& ctx,
                              const domain::ChangeRevert& revert) override;

 private:
  base::Result<std::optional<std::string>> read(const base::ContextPtr& ctx,
                                                std::string_view key);
  base::Status write(const base::ContextPtr& ctx, std::string_view key, std::string_view value);

  TxScope scope_;
};

}  // namespace kvstore
