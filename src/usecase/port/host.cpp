/*
 * Defines the two errors for an agent that is busy or late, and the JSON keys of the agent's
 * health answer.
 */
#include "usecase/port/host.h"

#include "usecase/port/host_busy.h"

namespace usecase::port {

const base::Error ErrHostBusy("agent busy: too many calls waiting for the agent");
const base::Error ErrHostLate("agent unavailable: a call to the agent is late");

const base::json::Fields<AgentHealth>& AgentHealth::JsonFields() {
  using base::json::F;
  static const base::json::Fields<AgentHealth> f = {
      F("status", &AgentHealth::status),
      F("service", &AgentHealth::service),
  };
  return f;
}

}  // namespace usecase::port
