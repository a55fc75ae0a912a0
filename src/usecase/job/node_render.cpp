/*
 * Turns node records into the texts sent to the agent, and the agent's answer into a status. The
 * functions keep no state and do no I/O, so equal input gives equal output. renderUnit escapes for
 * systemd but does not reject anything; unsafeUnitField is the separate check that a caller must
 * make before sending the texts.
 */
#include "usecase/job/node_render.h"

#include "base/strings.h"
#include "domain/values.h"
#include "usecase/node/validation.h"

namespace usecase::job {

namespace {

// A literal "%" or "$" on an Exec line must be doubled, or systemd expands it.
std::string execValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // For example, "a%b$" becomes "a%%b$$".
  for (char c : value) {
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

// The ranges are tested on code points, not bytes, because bytes 0x80 to 0x9f also occur inside
// ordinary multi-byte UTF-8 characters.
bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

bool hasControl(std::string_view value) {
  // The loop header has no increment: DecodeUtf8 moves pos past the character it reads.
  for (size_t pos = 0; pos < value.size();) {
    if (isControl(base::DecodeUtf8(value, pos))) return true;
  }
  return false;
}

}  // namespace

std::string renderUnit(const domain::Node& node, const domain::NodeService& /*service*/,
                       const domain::NodeRoute& route) {
  std::string user = base::TrimSpaceCopy(node.Username);
  if (user.empty()) user = "admin";
  std::string password = base::TrimSpaceCopy(node.Password);
  std::string server = base::TrimSpaceCopy(node.Host);
  // Host "h" with port 8443 gives "h:8443"; with port 443, 0 or a negative one it stays "h". An
  // empty host gets no port, so the value never becomes ":8443".
  if (node.SSTPPort > 0 && node.SSTPPort != 443 && !server.empty()) {
    server += ":" + std::to_string(node.SSTPPort);
  }

  std::string start = "ExecStart=/usr/sbin/sstpc --user " + execValue(user);
  if (!password.empty()) start += " --password " + execValue(password);
  start += " --tls-ext " + execValue(server) + " noauth";

  std::string out;
  out += "[Unit]\n";
  out += "Description = sstp coonection\n";
  out += "Wants=network-online.target\n";
  out += "After=network-online.target\n";
  out += "\n";
  out += "[Service]\n";
  out += "RemainAfterExit=true\n";
  out += start + "\n";
  out += "Type=simple\n";
  out += "User=root\n";
  out += "Group=root\n";
  out += "Restart=on-failure\n";
  out += "RestartSec=60s\n";
  // With Type=simple, systemd runs these commands once the main process is started, not once the
  // tunnel is up. They run in the order written, so this pause must stay ahead of the route line.
  out += "ExecStartPost=/usr/bin/sleep 5\n";
  std::string_view subnet = base::TrimSpace(route.RemoteSubnet);
  std::string_view gateway = base::TrimSpace(route.RemoteGateway);
  if (!subnet.empty() && !gateway.empty()) {
    out += "ExecStartPost=/usr/sbin/ip route add " + execValue(subnet) + " via " +
           execValue(gateway) + "\n";
  }
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

std::string renderMonitor(const domain::Node& node) {
  return "node=" + node.ID + "\nhost=" + node.Host +
         "\nmonitor_enabled=" + (node.MonitorEnabled ? "true" : "false") + "\n";
}

std::optional<std::string> unsafeUnitField(const domain::Node& node,
                                           const domain::NodeRoute& route) {
  // The monitor text carries the id and the untrimmed host, the unit the trimmed values.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"id", node.ID},
      {"host", base::TrimSpace(node.Host)},
      {"username", base::TrimSpace(node.Username)},
      {"password", base::TrimSpace(node.Password)},
      {"remote_subnet", base::TrimSpace(route.RemoteSubnet)},
      {"remote_gateway", base::TrimSpace(route.RemoteGateway)},
  };
  // One rule for what a word may hold, shared with the node commands, which refuse such values
  // before they are stored.
  for (const auto& [name, value] : fields) {
    if (!node::checkUnitWord(name, value)) return std::string(name);
  }
  // The monitor text holds the host untrimmed: blanks around it are harmless there, a line
  // break is not.
  if (hasControl(node.Host)) return std::string("host");
  return std::nullopt;
}

std::string deriveRuntimeStatus(std::string_view job_type,
                                const domain::NodeUnitStatus& result) {
  // Tested before the unit state, since a stopped unit may well report "inactive" and would
  // otherwise read as inactive instead of stopped.
  if (job_type == domain::kJobNodeStop) return std::string(domain::kStatusStopped);
  if (job_type.find("archive") != std::string_view::npos ||
      result.SystemdState == domain::kSystemdInactive) {
    return std::string(domain::kStatusInactive);
  }
  if (result.SystemdState == domain::kSystemdActive) {
    return std::string(result.RoutePresentActual ? domain::kStatusHealthy
                                                   : domain::kStatusDegraded);
  }
  // Reached for any state other than active or inactive, for example "failed" after a check.
  return std::string(domain::kStatusError);
}

}  // namespace usecase::job
