#include "storage/kvstore/node_repository.h"

#include "storage/kvstore/bucket_access.h"
#include "storage/kvstore/layout.h"
#include "storage/repository/errors.h"

namespace kvstore {
namespace {

constexpr std::string_view kNodesMissing = "nodes bucket missing";
constexpr std::string_view kNodesDecode = "decode node";
constexpr std::string_view kIDRequired = "node id is required";

}  // namespace

base::Result<std::int64_t> NodeRepository::Count(const base::ContextPtr& ctx) {
  std::int64_t count = 0;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * nodes, RequireBucket(tx, kNodesBucket, kNodesMissing));
    engine::Cursor c = nodes->NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      if (!c.IsBucket()) ++count;
    }
    return c.status();
  }));
  return count;
}

base::Status NodeRepository::Delete(const base::ContextPtr& ctx, std::string_view id) {
  if (id.empty()) return base::Fail(std::string(kIDRequired));
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * nodes, RequireBucket(tx, kNodesBucket, kNodesMissing));
    return WrapStatus("delete node", nodes->Delete(id));
    return base::Ok();
  });
}

base::Result<domain::Node> NodeRepository::Get(const base::ContextPtr& ctx, std::string_view id) {
  std::optional<std::string> raw;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * nodes, RequireBucket(tx, kNodesBucket, kNodesMissing));
    ASSIGN_OR_RETURN(raw, GetCopy(*nodes, id));
    return base::Ok();
  }));
  if (!raw.has_value()) return base::Fail(repository::ErrNotFound);
  return DecodeRecord<domain::Node>(*raw, kNodesDecode);
}

base::Result<std::vector<domain::Node>> NodeRepository::List(const base::ContextPtr& ctx) {
  std::vector<domain::Node> records;
  RETURN_IF_ERROR(scope_.Read(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * nodes, RequireBucket(tx, kNodesBucket, kNodesMissing));
    ASSIGN_OR_RETURN(records, DecodeValues<domain::Node>(*nodes, kNodesDecode));
    return base::Ok();
  }));
  return records;
}

base::Status NodeRepository::Save(const base::ContextPtr& ctx, const domain::Node& node) {
  if (node.ID.empty()) return base::Fail(std::string(kIDRequired));
  const std::string value = base::json::Encode(node);
  return scope_.Write(ctx, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * nodes, RequireBucket(tx, kNodesBucket, kNodesMissing));
    return WrapStatus("save node", nodes->Put(node.ID, value));
  });
}

}  // namespace kvstore
