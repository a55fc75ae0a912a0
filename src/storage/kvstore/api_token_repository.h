// Named API tokens in bucket "api_tokens", keyed by name.
#pragma once

#include "storage/kvstore/tx_scope.h"
#include "storage/repository/api_token_repository.h"

namespace kvstore {

class APITokenRepository final : public repository::APITokenRepository {
 public:
  explicit APITokenRepository(TxScope scope) : scope_(scope) {}

  base::Result<std::vector<domain::APIToken>> List(const base::ContextPtr& ctx) override;
  base::Result<domain::APIToken> Get(const base::ContextPtr& ctx, const std::string& name) override;
  base::Status Save(const base::ContextPtr& ctx, const domain::APIToken& token) override;
  base::Status Delete(const base::ContextPtr& ctx, const std::string& name) override;

 private:
  TxScope scope_;
};

}  // namespace kvstore
