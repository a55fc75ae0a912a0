/*
 * Checks port forward input one field at a time and reports the first failure as text, reading
 * nothing but its arguments. The create and update checks call the single-field checks in a fixed
 * order, so a request with several bad fields names only the earliest. The address and the
 * protocol have two grades of check: the token checks ask only whether a value can be rendered,
 * the strict ones whether new input may hold it.
 */
#include "usecase/nat/validation.h"

#include <string>

#include "base/netaddr.h"
#include "base/strings.h"
#include "usecase/node/validation.h"

namespace usecase::nat {

base::Status checkPorts(std::int64_t external_port, std::int64_t destination_port) {
  // The ports arrive as 64-bit numbers, so 65536 or -1 is still seen as sent and refused here.
  // Port 0 is refused too.
  auto in_range = [](std::int64_t p) { return p >= 1 && p <= 65535; };
  if (!in_range(external_port) || !in_range(destination_port))
    return base::Fail("invalid port range");
  return base::Ok();
}

base::Status checkExternalIPToken(std::string_view external_ip) {
  if (base::IPAddr::Parse(external_ip) || base::IPPrefix::Parse(external_ip)) return base::Ok();
  return base::Fail(
      "external_ip must be an IP address such as 203.0.113.5, with or without a prefix length");
}

base::Status checkProtocolToken(std::string_view protocol) {
  // False from the start for an empty or overlong text; the loop can only clear it, never set it
  // again. Upper-case letters fail, so the caller must lower-case first: "TCP" is refused, "tcp"
  // and "47" pass.
  bool word = !protocol.empty() && protocol.size() <= kMaxProtocolBytes;
  for (char c : protocol) {
    word = word && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (word) return base::Ok();
  return base::Fail("protocol must be one word of letters, digits, \"-\" and \"_\", at most " +
                    std::to_string(kMaxProtocolBytes) + " bytes, such as tcp or udp");
}

base::Status checkExternalIP(std::string_view external_ip) {
  auto address = base::IPAddr::Parse(external_ip);
  auto prefix = base::IPPrefix::Parse(external_ip);
  // One parser takes the bare address, the other the form with a prefix length, and one IPv4
  // success is enough. "2001:db8::1" is an address too, but fails on Is4.
  if ((address && address->Is4()) || (prefix && prefix->Addr().Is4())) return base::Ok();
  return base::Fail(
      "external_ip must be an IPv4 address such as 203.0.113.5, with or without a prefix length");
}

base::Status checkProtocol(std::string_view protocol) {
  if (protocol == "tcp" || protocol == "udp") return base::Ok();
  return base::Fail("protocol must be tcp or udp");
}

base::Status checkDestinationIPv4(std::string_view destination_ip) {
  auto address = base::IPAddr::Parse(destination_ip);
  if (address && address->Is4()) return base::Ok();
  return base::Fail("destination_ip must be an IPv4 address such as 10.20.0.5");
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

namespace usecase::nat {
namespace {

// The protocol as the commands store it: trimmed, lower-cased, "tcp" when empty.
std::string storedProtocol(std::string_view protocol) {
  // The emptiness test comes after the trim, so a text of spaces also becomes "tcp"; " UDP "
  // becomes "udp".
  std::string p = base::AsciiLower(base::TrimSpace(protocol));
  return p.empty() ? std::string("tcp") : p;
}

}  // namespace

base::Status checkCreateInput(const CreateInput& in) {
  // Runs before the IPv4 check so that an empty or unparsable destination gets its own message;
  // the next check then only has well-formed addresses of the other family to refuse.
  RETURN_IF_ERROR(checkDestinationIP(in.DestinationIP));
  RETURN_IF_ERROR(checkDestinationIPv4(in.DestinationIP));
  RETURN_IF_ERROR(checkPorts(in.ExternalPort, in.DestinationPort));
  RETURN_IF_ERROR(checkProtocol(storedProtocol(in.Protocol)));
  RETURN_IF_ERROR(checkExternalIP(base::TrimSpace(in.ExternalIP)));
  RETURN_IF_ERROR(checkName(base::TrimSpace(in.Name)));
  RETURN_IF_ERROR(checkComment(base::TrimSpace(in.Comment)));
  return checkPurpose(base::TrimSpace(in.Purpose));
}

// An unset field is skipped, but one set to empty text is still checked: an empty destination
// fails, while an empty protocol passes as "tcp".
base::Status checkUpdateInput(const UpdateInput& in) {
  if (in.DestinationIP) RETURN_IF_ERROR(checkDestinationIPv4(base::TrimSpace(*in.DestinationIP)));
  if (in.Protocol) RETURN_IF_ERROR(checkProtocol(storedProtocol(*in.Protocol)));
  if (in.ExternalIP) RETURN_IF_ERROR(checkExternalIP(base::TrimSpace(*in.ExternalIP)));
  if (in.Name) RETURN_IF_ERROR(checkName(base::TrimSpace(*in.Name)));
  if (in.Comment) RETURN_IF_ERROR(checkComment(base::TrimSpace(*in.Comment)));
  if (in.Purpose) RETURN_IF_ERROR(checkPurpose(base::TrimSpace(*in.Purpose)));
  return base::Ok();
}

}  // namespace usecase::nat
