#include "storage/kvstore/api_token_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

constexpr std::string_view kTokensMissing = "api_tokens bucket missing";
constexpr std::string_view kTokensDecode = "decode api token";

}  // namespace

base::Result<std::vector<domain::APIToken>> APITokenRepository::List(const base::ContextPtr& ctx) {
  std::vector<domain::APIToken> tokens;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kAPITokensBucket, kTokensMissing));
    ASSIGN_OR_RETURN(tokens, DecodeValues<domain::APIToken>(*bucket, kTokensDecode));
    return base::Ok();
  }));
  return tokens;
}

base::Result<domain::APIToken> APITokenRepository::Get(const base::ContextPtr& ctx,
                                                       const std::string& name) {
  domain::APIToken token;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kAPITokensBucket, kTokensMissing));
    ASSIGN_OR_RETURN(std::optional<std::string> raw, GetCopy(*bucket, name));
    if (!raw) return base::Fail(repository::ErrNotFound);
    ASSIGN_OR_RETURN(token, DecodeRecord<domain::APIToken>(*raw, kTokensDecode));
    return base::Ok();
  }));
  return token;
}

base::Status APITokenRepository::Save(const base::ContextPtr& ctx, const domain::APIToken& token) {
  if (token.Name.empty()) return base::Fail("api token name is required");
  const std::string value = base::json::Encode(token);
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kAPITokensBucket, kTokensMissing));
    return WrapStatus("save api token", bucket->Put(token.Name, value));
  });
}

base::Status APITokenRepository::Delete(const base::ContextPtr& ctx, const std::string& name) {
  if (name.empty()) return base::Ok();
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * bucket, RequireBucket(tx, kAPITokensBucket, kTokensMissing));
    return WrapStatus("delete api token", bucket->Delete(name));
  });
}

}  // namespace kvstore
