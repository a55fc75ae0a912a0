// The most recent log lines of a node's unit, fetched from the host. The unit name comes from
// the store (one read transaction) or, for a node that only the host knows, from the host's
// live node list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::node {

class LogsQueryService {
 public:
  // Either collaborator may be null; with none that knows the node, List reports
  // ErrNodeNotFound.
  LogsQueryService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> host);

  // `source` goes to the host as given; a `limit` below 1 asks for 50 lines. Errors:
  // ErrNodeNotFound when neither the store nor the host knows the node, store errors, or the
  // host's error unchanged.
  base::Result<domain::NodeLogs> List(const base::ContextPtr& ctx,
                                              const std::string& node_id, const std::string& source,
                                              std::int64_t limit);

 private:
  base::Result<std::string> resolveUnitName(const base::ContextPtr& ctx,
                                            const std::string& node_id);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> host_;
};

}  // namespace usecase::node
