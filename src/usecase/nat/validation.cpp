#include "usecase/nat/validation.h"

#include <string>

#include "base/netaddr.h"
#include "usecase/node/validation.h"

namespace usecase::nat {

base::Status checkPorts(std::int64_t external_port, std::int64_t destination_port) {
  auto in_range = [](std::int64_t p) { return p >= 1 && p <= 65535; };
  if (!in_range(external_port) || !in_range(destination_port))
    return base::Fail("invalid port range");
  return base::Ok();
}

base::Status checkExternalIP(std::string_view external_ip) {
  if (base::IPAddr::Parse(external_ip) || base::IPPrefix::Parse(external_ip)) return base::Ok();
  return base::Fail(
      "external_ip must be an IP address such as 203.0.113.5, with or without a prefix length");
}

base::Status checkProtocol(std::string_view protocol) {
  bool word = !protocol.empty() && protocol.size() <= kMaxProtocolBytes;
  for (char c : protocol) {
    word = word && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (word) return base::Ok();
  return base::Fail("protocol must be one word of letters, digits, \"-\" and \"_\", at most " +
                    std::to_string(kMaxProtocolBytes) + " bytes, such as tcp or udp");
}

base::Status checkDestinationIP(std::string_view destination_ip) {
  if (destination_ip.empty()) return base::Fail("destination_ip is required");
  if (!base::IPAddr::Parse(destination_ip)) return base::Fail("invalid destination_ip");
  return base::Ok();
}

base::Status checkName(std::string_view name) {
  return node::checkTextLength("name", name, kMaxNameChars);
}

base::Status checkComment(std::string_view comment) {
  return node::checkTextLength("comment", comment, kMaxCommentChars);
}

base::Status checkPurpose(std::string_view purpose) {
  return node::checkTextLength("purpose", purpose, kMaxPurposeChars);
}

}  // namespace usecase::nat
