// The guard on port forwards that would cut the operator off the host. A forward is a DNAT rule
// in PREROUTING: whatever arrives for its address and port goes to the tunnel instead of the
// host. Three such ports are refused unless the request insists ("force": true):
// - tcp port 22, where remote logins (ssh) arrive;
// - the tcp port vpndeck itself listens on, where the console and the API arrive;
// - a tcp port a local service listens on (the agent's view of /proc/net/tcp and tcp6): forwards
//   match no interface, so each one catches its address on every interface. A listener bound to
//   a loopback address only is out of reach of PREROUTING and is left out, and so is one bound
//   to another address than the forward's.
// Only forwards that are enabled, not archived and tcp catch anything. The preview warns about
// such forwards in any case. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/nat_rule.h"
#include "usecase/port/change_host.h"

namespace usecase::safeguard {

// Why `rule` would cut the operator off, one text per reason in the order above; empty when it
// would not.
std::vector<std::string> forwardRisks(const domain::NATRule& rule, std::int64_t controller_port,
                                      const std::vector<port::ListeningSocket>& listeners);

// The port of a listen address (":8080", "127.0.0.1:8080", "[::]:8080"); 0 when it has none.
std::int64_t listenPort(std::string_view listen_addr);

class ForwardGuard {
 public:
  // `controller_port` 0 leaves that check out; without a host the local services are unknown.
  ForwardGuard(std::int64_t controller_port, std::shared_ptr<port::ListenerHost> host);

  // Before a command stores `rule`: "forward refused: <reason>; send \"force\": true to store it
  // anyway" unless `force`. The host is asked for its listeners only for a rule that can catch
  // anything; when it cannot answer, local services are not checked (the preview says so).
  base::Status Check(const base::ContextPtr& ctx, const domain::NATRule& rule, bool force);
  // Check for many rules, asking the host for its listeners once: for each rule the refusal's
  // text, empty when it may be stored.
  std::vector<std::string> Refusals(const base::ContextPtr& ctx,
                                    const std::vector<domain::NATRule>& rules, bool force);

  // One warning per risky rule ("port forward <name or id>: <reason>"), and one when the host's
  // listeners are unknown.
  std::vector<std::string> Warnings(const base::ContextPtr& ctx,
                                    const std::vector<domain::NATRule>& rules);

 private:
  base::Result<std::vector<port::ListeningSocket>> listeners(const base::ContextPtr& ctx,
                                                             const std::string& request_id);

  std::int64_t controller_port_;
  std::shared_ptr<port::ListenerHost> host_;
};

}  // namespace usecase::safeguard
