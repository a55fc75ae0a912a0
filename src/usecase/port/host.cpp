#include "usecase/port/host.h"

namespace usecase::port {

const base::json::Fields<AgentHealth>& AgentHealth::JsonFields() {
  using base::json::F;
  static const base::json::Fields<AgentHealth> f = {
      F("status", &AgentHealth::status),
      F("service", &AgentHealth::service),
  };
  return f;
}

}  // namespace usecase::port
