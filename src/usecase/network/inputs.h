// What the API hands to the policy update: the whole new policy. Every text is taken as sent
// (empty means the default), except the passphrase, where empty keeps the stored one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace usecase::network {

struct UpdateInput {
  std::int64_t Version = 0;  // the policy's version as the caller last read it (0 before any)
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
  // Set: the saved policy is applied at once, and the host reverts it unless the change is
  // confirmed within this many seconds (30 to 600).
  std::optional<std::int64_t> ApplyWithConfirmWithinSec;
};

}  // namespace usecase::network
