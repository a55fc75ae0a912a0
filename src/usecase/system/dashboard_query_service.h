// The dashboard figure: how many distinct nodes vpndeck knows, stored (archived ones
// included) or reported live by the agent. A node both stored and live counts once.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::system {

struct Dashboard {
  std::int64_t nodes_total = 0;

  static const base::json::Fields<Dashboard>& JsonFields();
};

class DashboardQueryService {
 public:
  // `host` may be null: only stored nodes are counted then.
  DashboardQueryService(std::shared_ptr<repository::Store> store,
                        std::shared_ptr<usecase::port::NodeHost> host);

  // A store error is returned; an agent error (request id "dashboard-live-nodes") is ignored and
  // only the stored nodes count, and `live`, when given, learns that the agent's part is missing.
  base::Result<Dashboard> Get(const base::ContextPtr& ctx,
                              usecase::port::LivePart* live = nullptr) const;

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<usecase::port::NodeHost> host_;
};

}  // namespace usecase::system
