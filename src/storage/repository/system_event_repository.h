// Host and system events. vpndeck only reads them; nothing in it writes one.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/job.h"

namespace repository {

class SystemEventRepository {
 public:
  virtual ~SystemEventRepository() = default;
  // In ascending byte order of the event ids.
  virtual base::Result<std::vector<domain::SystemEvent>> List(const base::ContextPtr& ctx) = 0;
};

}  // namespace repository
