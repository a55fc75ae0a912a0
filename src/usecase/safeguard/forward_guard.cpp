#include "usecase/safeguard/forward_guard.h"

#include <charconv>
#include <optional>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/values.h"

namespace usecase::safeguard {

namespace {

constexpr std::int64_t kSSHPort = 22;

bool catchesAnything(const domain::NATRule& r) {
  return r.Enabled && r.LifecycleStatus != domain::kRuleArchived &&
         base::AsciiLower(base::TrimSpace(r.Protocol)) == "tcp";
}

// The forward's destination match: an address or a prefix ("-d" of its rule line).
std::optional<base::IPPrefix> forwardMatch(std::string_view external_ip) {
  std::string_view text = base::TrimSpace(external_ip);
  if (auto prefix = base::IPPrefix::Parse(text)) return *prefix;
  if (auto addr = base::IPAddr::Parse(text)) return base::IPPrefix(*addr, addr->BitLen());
  return std::nullopt;
}

// An IPv4 address written as IPv6 ("::ffff:192.0.2.1") as the IPv4 address it is.
base::IPAddr unmapped(const base::IPAddr& a) {
  if (!a.Is6()) return a;
  const auto& b = a.Bytes();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return a;
  }
  if (b[10] != 0xff || b[11] != 0xff) return a;
  return base::IPAddr::V4(b[12], b[13], b[14], b[15]);
}

bool isLoopback(const base::IPAddr& a) {
  if (a.Is4()) return a.Bytes()[0] == 127;
  return a == *base::IPAddr::Parse("::1");
}

bool isUnspecified(const base::IPAddr& a) {
  for (int i = 0; i < a.BitLen() / 8; ++i) {
    if (a.Bytes()[i] != 0) return false;
  }
  return true;
}

// Whether traffic the forward catches would have reached `listener`.
bool catchesListener(const std::optional<base::IPPrefix>& match,
                     const port::ListeningSocket& listener) {
  auto parsed = base::IPAddr::Parse(base::TrimSpace(listener.Address));
  if (!parsed) return true;  // an address that cannot be read is taken as every address
  const base::IPAddr addr = unmapped(*parsed);
  if (isUnspecified(addr)) return true;
  if (isLoopback(addr)) return false;
  return !match || match->Contains(addr);
}

std::string where(const domain::NATRule& r) {
  return "tcp port " + std::to_string(r.ExternalPort) + " on " +
         base::TrimSpaceCopy(r.ExternalIP);
}

}  // namespace

std::vector<std::string> forwardRisks(const domain::NATRule& rule, std::int64_t controller_port,
                                      const std::vector<port::ListeningSocket>& listeners) {
  std::vector<std::string> risks;
  if (!catchesAnything(rule)) return risks;
  const std::int64_t port = rule.ExternalPort;
  if (port == kSSHPort) {
    risks.push_back("it takes " + where(rule) +
                    ", the port of remote logins (ssh): nobody could log in to the host there");
  }
  if (controller_port > 0 && port == controller_port) {
    risks.push_back("it takes " + where(rule) +
                    ", the port vpndeck listens on: the console and the API would be cut off "
                    "there");
  }
  if (!risks.empty()) return risks;
  const std::optional<base::IPPrefix> match = forwardMatch(rule.ExternalIP);
  for (const port::ListeningSocket& l : listeners) {
    if (l.Port != port || !catchesListener(match, l)) continue;
    const std::string address = l.Address.find(':') != std::string::npos
                                    ? "[" + l.Address + "]"
                                    : l.Address;
    risks.push_back("it takes " + where(rule) + ", where a local service listens (" + address +
                    ":" + std::to_string(l.Port) +
                    "): forwards match every interface, so that service would be cut off");
    break;
  }
  return risks;
}

std::int64_t listenPort(std::string_view listen_addr) {
  const size_t colon = listen_addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = listen_addr.substr(colon + 1);
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return 0;
  }
  return port;
}

ForwardGuard::ForwardGuard(std::int64_t controller_port, std::shared_ptr<port::ListenerHost> host)
    : controller_port_(controller_port), host_(std::move(host)) {}

base::Result<std::vector<port::ListeningSocket>> ForwardGuard::listeners(
    const base::ContextPtr& ctx, const std::string& request_id) {
  if (!host_) return std::vector<port::ListeningSocket>{};
  return host_->ListListeningPorts(ctx, request_id);
}

base::Status ForwardGuard::Check(const base::ContextPtr& ctx, const domain::NATRule& rule,
                                 bool force) {
  const std::vector<std::string> refused = Refusals(ctx, {rule}, force);
  if (refused.front().empty()) return base::Ok();
  return base::Fail(refused.front());
}

std::vector<std::string> ForwardGuard::Refusals(const base::ContextPtr& ctx,
                                                const std::vector<domain::NATRule>& rules,
                                                bool force) {
  std::vector<std::string> refused(rules.size());
  bool any = false;
  for (const domain::NATRule& r : rules) any = any || catchesAnything(r);
  if (force || !any) return refused;
  // Local services are unknown when the host cannot list them: the other checks still hold.
  std::vector<port::ListeningSocket> local;
  if (auto listed = listeners(ctx, "nat-guard-listeners"); listed) local = std::move(listed).value();
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::vector<std::string> risks = forwardRisks(rules[i], controller_port_, local);
    if (risks.empty()) continue;
    refused[i] = "forward refused: " + risks.front() + "; send \"force\": true to store it anyway";
  }
  return refused;
}

std::vector<std::string> ForwardGuard::Warnings(const base::ContextPtr& ctx,
                                                const std::vector<domain::NATRule>& rules) {
  std::vector<std::string> warnings;
  bool any = false;
  for (const domain::NATRule& r : rules) any = any || catchesAnything(r);
  if (!any) return warnings;
  std::vector<port::ListeningSocket> local;
  if (auto listed = listeners(ctx, "nat-preview-listeners"); listed) {
    local = std::move(listed).value();
  } else {
    warnings.push_back("the host's listening sockets are unknown (" + listed.error().Text() +
                       "): forwards that take a port of a local service are not flagged");
  }
  for (const domain::NATRule& r : rules) {
    const std::string name = base::TrimSpace(r.Name).empty() ? r.ID : base::TrimSpaceCopy(r.Name);
    for (const std::string& risk : forwardRisks(r, controller_port_, local)) {
      warnings.push_back("port forward " + name + ": " + risk);
    }
  }
  return warnings;
}

}  // namespace usecase::safeguard
