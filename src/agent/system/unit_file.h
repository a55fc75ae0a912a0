// Reading node facts out of a unit file and merging a vpndeck-rendered unit into one that
// already exists on the host. The merge takes only the description, the tunnel credentials, the
// server host and port, and the route from the render; every other line of the existing unit
// survives unchanged and in place. Pure functions; none fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/records.h"

namespace agent {

// The facts a unit file holds about its node.
struct ManagedNodeMetadata {
  std::string Description;
  std::string Host;  // the SSTP server, without port
  std::string Username;
  std::string Password;  // a secret: never logged
  std::int64_t SSTPPort = 0;
  std::string RemoteSubnet;
  std::string RemoteGateway;
};

// Options of the SSTP client that take a value.
bool optionConsumesValue(std::string_view word);

// The facts of a unit text, starting from the defaults "admin" and 443.
ManagedNodeMetadata parseManagedNodeMetadata(std::string_view unit_text);

struct ExecStartMetadata {
  std::string username;
  std::string password;
  std::string host;
};
// The credentials and the host of an `ExecStart=` line's words (the part after "=").
ExecStartMetadata parseExecStartMetadata(const std::vector<std::string>& fields);

// The existing unit with the desired unit's description, credentials and host (with ":port"
// when the port is not 443) and the payload's route merged in; ends with exactly one newline,
// or is empty. An empty existing unit gives the trimmed desired unit.
std::string mergeUnitRender(std::string_view existing_unit, std::string_view desired_unit,
                            const protocol::NodeRoute& route);

// An `ExecStart=` line with `--user`, `--password` and `--tls-ext` replaced or inserted.
std::string patchExecStartLine(std::string_view line, std::string_view username,
                               std::string_view password, std::string_view host);

// An `ExecStartPost=` line with the word after every `add` and every `via` replaced.
std::string patchRouteExecStartPost(std::string_view line, std::string_view subnet,
                                    std::string_view gateway);

}  // namespace agent
