// The single network access policy that shares the tunnels with a local interface. The Wi-Fi
// passphrase is stored and sent to the agent, never answered by the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time.h"

namespace domain {

struct NetworkAccessPolicy {
  std::string ID;
  bool Enabled = false;
  std::string InterfaceName;
  std::string AccessMode;
  std::string Mode;
  std::string Scope;
  std::string WiFiSSID;
  std::string WiFiPSK;
  std::string WiFiCountry;
  std::int64_t WiFiChannel = 0;
  std::string WiFiSubnet;
  std::string WiFiDHCPStart;
  std::string WiFiDHCPEnd;
  std::optional<base::Time> LastAppliedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;

  static const base::json::Fields<NetworkAccessPolicy>& JsonFields();
};

}  // namespace domain
