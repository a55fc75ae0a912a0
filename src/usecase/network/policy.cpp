/*
 * Builds the default policy and brings stored or merged records into one canonical form.
 * Normalizing fills empty fields with the same constants the defaults use, so a policy with blanks
 * and one never stored read alike. Repeating it on its own result changes nothing, which lets both
 * the readers and the update path call it freely.
 */
#include "usecase/network/policy.h"

#include <string>

#include "base/strings.h"
#include "domain/values.h"

namespace usecase::network {
namespace {

// Trims `value` and puts `fallback` in when that leaves it empty.
void trimOr(std::string& value, std::string_view fallback) {
  value = base::TrimSpaceCopy(value);
  if (value.empty()) value = fallback;
}

// Like trimOr, but for the mode words, which other code compares exactly in lower case: " NAT "
// becomes "nat".
void lowerOr(std::string& value, std::string_view fallback) {
  value = base::AsciiLower(base::TrimSpace(value));
  if (value.empty()) value = fallback;
}

}  // namespace

domain::NetworkAccessPolicy defaultPolicy(const base::Time& now) {
  domain::NetworkAccessPolicy p;
  p.ID = domain::kNetworkAccessPolicyID;
  p.AccessMode = domain::kAccessWired;
  p.Mode = domain::kModeNAT;
  p.Scope = domain::kScopeAllLiveSSTPRoutes;
  p.WiFiCountry = kDefaultWiFiCountry;
  p.WiFiChannel = kDefaultWiFiChannel;
  p.WiFiSubnet = kDefaultWiFiSubnet;
  p.WiFiDHCPStart = kDefaultWiFiDHCPStart;
  p.WiFiDHCPEnd = kDefaultWiFiDHCPEnd;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

domain::NetworkAccessPolicy normalizePolicy(domain::NetworkAccessPolicy p, const base::Time& now) {
  if (base::TrimSpace(p.ID).empty()) p.ID = domain::kNetworkAccessPolicyID;
  lowerOr(p.AccessMode, domain::kAccessWired);
  lowerOr(p.Mode, domain::kModeNAT);
  lowerOr(p.Scope, domain::kScopeAllLiveSSTPRoutes);
  p.InterfaceName = base::TrimSpaceCopy(p.InterfaceName);
  p.WiFiSSID = base::TrimSpaceCopy(p.WiFiSSID);
  p.WiFiPSK = base::TrimSpaceCopy(p.WiFiPSK);
  p.WiFiCountry = base::AsciiUpper(base::TrimSpace(p.WiFiCountry));
  if (p.WiFiCountry.empty()) p.WiFiCountry = kDefaultWiFiCountry;
  // Only the lower bound is handled: 0 and -3 become 6, while 500 stays as it is.
  if (p.WiFiChannel < 1) p.WiFiChannel = kDefaultWiFiChannel;
  trimOr(p.WiFiSubnet, kDefaultWiFiSubnet);
  trimOr(p.WiFiDHCPStart, kDefaultWiFiDHCPStart);
  trimOr(p.WiFiDHCPEnd, kDefaultWiFiDHCPEnd);
  // Fills only missing times, so the stored ones survive each read.
  if (p.CreatedAt.IsZero()) p.CreatedAt = now;
  if (p.UpdatedAt.IsZero()) p.UpdatedAt = now;
  return p;
}

bool isWiFiAPMode(const domain::NetworkAccessPolicy& policy) {
  // Trims and ignores case itself, so it also works on a policy that has not been normalized.
  return base::EqualFoldAscii(base::TrimSpace(policy.AccessMode), domain::kAccessWiFiAP);
}

}  // namespace usecase::network
