// What the API hands to the node commands. Create takes plain values (empty means "not given"
// and gets the default); Update takes optional values (absent keeps the stored value, present
// and empty is a value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace usecase::node {

struct CreateRouteInput {
  std::string RemoteSubnet, RemoteGateway, RouteApplyMode;
};

struct CreateMonitorInput {
  bool Enabled = false;
  std::int64_t BaseIntervalSec = 0, MaxRestartAttempts = 0;
  bool DNSCheckEnabled = false, TCPCheckEnabled = false, RouteCheckEnabled = false;
};

struct CreateInput {
  std::string Code, DisplayName, Host;
  std::int64_t SSTPPort = 0;
  std::string Username, Password, Description;
  CreateRouteInput Route;
  CreateMonitorInput Monitor;
};

struct UpdateRouteInput {
  std::optional<std::string> RemoteSubnet, RemoteGateway;
};

struct UpdateMonitorInput {
  std::optional<bool> Enabled;
  std::optional<std::int64_t> BaseIntervalSec;
};

struct UpdateInput {
  std::int64_t Version = 0;  // the node's version as the caller last read it
  std::optional<std::string> Code, DisplayName, Description, Host, Username, Password;
  std::optional<std::int64_t> SSTPPort;
  std::optional<UpdateRouteInput> Route;
  std::optional<UpdateMonitorInput> Monitor;
};

// Archive and Delete both take it; each accepts only its own mode or the empty text.
struct ArchiveInput {
  std::int64_t Version = 0;
  std::string Mode;
};

}  // namespace usecase::node
