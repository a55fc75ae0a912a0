#include "usecase/node/validation.h"

#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/node_identity.h"

namespace usecase::node {
namespace {

base::Unexpected refuse(std::string_view field, std::string_view what) {
  return base::Fail(std::string(field) + " " + std::string(what));
}

// DecodeUtf8 moves `pos` on by itself, so the loop header only counts. What is counted is code
// points: a letter followed by a combining accent makes two.
size_t countChars(std::string_view value) {
  size_t n = 0;
  for (size_t pos = 0; pos < value.size(); ++n) base::DecodeUtf8(value, pos);
  return n;
}

// Capitals, "-" and blanks fail here although checkCode's message lists them: the message speaks
// of the code as typed, the test sees it normalised.
bool isCodeByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// One value of the tunnel client's command line: a bounded single word that the client cannot
// take for an option of its own when `no_leading_dash` is set.
base::Status checkArgument(std::string_view field, std::string_view value, size_t max_bytes,
                           bool no_leading_dash) {
  // Bytes, not characters: 100 characters of three bytes each are 300 bytes and break a limit of
  // 255.
  if (value.size() > max_bytes) {
    return refuse(field, "must be at most " + std::to_string(max_bytes) + " bytes");
  }
  RETURN_IF_ERROR(checkUnitWord(field, value));
  if (no_leading_dash && value.starts_with('-')) return refuse(field, "must not begin with \"-\"");
  return base::Ok();
}

}  // namespace

base::Status checkCode(std::string_view code) {
  for (char c : code) {
    if (!isCodeByte(c)) {
      return refuse("code", "may hold only ASCII letters, digits, \"_\", \"-\" and blanks");
    }
  }
  // Past the loop above the code is pure ASCII, so its size in bytes is its number of characters.
  if (code.size() > kMaxCodeChars) {
    return refuse("code", "must be at most " + std::to_string(kMaxCodeChars) + " characters");
  }
  // "sstp_", "___" and the like leave no word for the unit name: "sstp.service" is no node unit.
  const std::string unit = domain::systemdUnitNameFromCode(code);
  // The node id is derived from the unit name, not from the code, so a code passes only when both
  // steps of that chain give an accepted name.
  if (!domain::IsAgentUnitName(unit) ||
      !domain::IsAgentNodeID(domain::canonicalNodeIDFromUnitName(unit))) {
    return refuse("code", "must hold a letter or digit besides a leading \"sstp_\"");
  }
  return base::Ok();
}

// An empty value passes; a field that must be given has to be tested for that by its own check.
base::Status checkUnitWord(std::string_view field, std::string_view value) {
  size_t pos = 0;
  while (pos < value.size()) {
    // Whole code points are tested because single bytes would mislead: "À" is the bytes C3 80, and
    // 80 alone would fall in the control range 7F to 9F.
    char32_t cp = base::DecodeUtf8(value, pos);
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control || base::IsUnicodeSpace(cp) || cp == U'"' || cp == U'\'' || cp == U'\\') {
      return refuse(field,
                    "must be one word without white space, control characters, quotes or "
                    "backslashes");
    }
  }
  // The value itself is never quoted: it may be the password.
  if (value == ";") {
    return refuse(field, "must be one word other than a lone semicolon (a command separator)");
  }
  return base::Ok();
}

// The wide type lets a number such as 70000 arrive here unchanged and be refused, where a 16-bit
// one would have wrapped it to 4464.
base::Status checkSSTPPort(std::int64_t port) {
  if (port < 0 || port > 65535) return refuse("sstp_port", "must be 0 to 65535 (0 means 443)");
  return base::Ok();
}

base::Status checkHost(std::string_view host) {
  // Without a server the client would take the word after "--tls-ext" for it.
  if (host.empty()) return refuse("host", "must not be empty");
  return checkArgument("host", host, kMaxHostBytes, true);
}

base::Status checkUsername(std::string_view username) {
  return checkArgument("username", username, kMaxUsernameBytes, true);
}

base::Status checkPassword(std::string_view password) {
  // The password always follows "--password", which takes the next word whatever it begins
  // with, so a leading "-" is a character like any other here.
  return checkArgument("password", password, kMaxPasswordBytes, false);
}

base::Status checkTextLength(std::string_view field, std::string_view value, size_t max_chars) {
  // A character takes at least one byte, so a value within the limit in bytes needs no decoding.
  // With a limit of 200, 150 two-byte characters are 300 bytes, get counted, and pass.
  if (value.size() > max_chars && countChars(value) > max_chars) {
    return refuse(field, "must be at most " + std::to_string(max_chars) + " characters");
  }
  return base::Ok();
}

base::Status checkRemoteSubnet(std::string_view subnet) {
  RETURN_IF_ERROR(checkUnitWord("remote_subnet", subnet));
  if (subnet.empty()) return base::Ok();
  auto prefix = base::IPPrefix::Parse(subnet);
  if (!prefix) return refuse("remote_subnet", "must be an IP prefix such as 10.20.0.0/24");
  if (prefix->Masked() != *prefix) {
    return refuse("remote_subnet", "must be the network address " + prefix->Masked().ToString() +
                                       ": it has host bits set");
  }
  return base::Ok();
}

base::Status checkRemoteGateway(std::string_view gateway) {
  RETURN_IF_ERROR(checkUnitWord("remote_gateway", gateway));
  if (!gateway.empty() && !base::IPAddr::Parse(gateway)) {
    return refuse("remote_gateway", "must be an IP address such as 10.20.0.1");
  }
  return base::Ok();
}

// A side that is empty or does not parse passes, since there is no pair to compare. Malformed
// values are left to the two checks above, which must therefore run as well.
base::Status checkRouteFamilies(std::string_view subnet, std::string_view gateway) {
  auto prefix = base::IPPrefix::Parse(subnet);
  auto address = base::IPAddr::Parse(gateway);
  if (prefix && address && prefix->Addr().Is4() != address->Is4()) {
    return refuse("remote_gateway", "must be an address of the same IP family as remote_subnet");
  }
  return base::Ok();
}

base::Status checkMonitorSeconds(std::string_view field, std::int64_t seconds) {
  if (seconds < kMinMonitorSeconds || seconds > kMaxMonitorSeconds) {
    return base::Fail(std::string(field) + " must be between 10 and 86400 seconds");
  }
  return base::Ok();
}

base::Status checkRestartAttempts(std::int64_t attempts) {
  if (attempts < 0 || attempts > kMaxRestartAttempts) {
    return base::Fail("max_restart_attempts must be between 0 and 100");
  }
  return base::Ok();
}

std::vector<std::string> createProblems(const CreateInput& in, std::string_view code) {
  if (code.empty() || base::TrimSpace(in.DisplayName).empty() || base::TrimSpace(in.Host).empty()) {
    return {"code, display_name and host are required"};
  }
  std::vector<std::string> problems;
  auto check = [&](const base::Status& st) {
    if (!st) problems.push_back(st.error().Text());
  };
  const std::string_view subnet = base::TrimSpace(in.Route.RemoteSubnet);
  const std::string_view gateway = base::TrimSpace(in.Route.RemoteGateway);
  check(checkCode(code));
  check(checkTextLength("display_name", base::TrimSpace(in.DisplayName), kMaxDisplayNameChars));
  check(checkHost(base::TrimSpace(in.Host)));
  check(checkSSTPPort(in.SSTPPort));
  // The user name default is decided before trimming: a name of blanks is kept (empty).
  check(checkUsername(in.Username.empty() ? "admin" : base::TrimSpace(in.Username)));
  check(checkPassword(base::TrimSpace(in.Password)));
  check(checkTextLength("description", base::TrimSpace(in.Description), kMaxDescriptionChars));
  check(checkRemoteSubnet(subnet));
  check(checkRemoteGateway(gateway));
  check(checkRouteFamilies(subnet, gateway));
  // 0 is "not given" here and takes the default.
  if (in.Monitor.BaseIntervalSec != 0) {
    check(checkMonitorSeconds("base_interval_sec", in.Monitor.BaseIntervalSec));
  }
  check(checkRestartAttempts(in.Monitor.MaxRestartAttempts));
  check(checkTextLength("route_apply_mode", in.Route.RouteApplyMode, kMaxRouteApplyModeChars));
  return problems;
}

base::Status checkCreateInput(const CreateInput& in, std::string_view code) {
  std::vector<std::string> problems = createProblems(in, code);
  if (problems.empty()) return base::Ok();
  return base::Fail(std::move(problems.front()));
}

base::Status checkUpdateInput(const UpdateInput& in) {
  auto check = [](const std::optional<std::string>& value, auto fn) -> base::Status {
    return value ? fn(base::TrimSpace(*value)) : base::Ok();
  };
  auto text = [](std::string_view field, size_t max) {
    return [field, max](std::string_view v) { return checkTextLength(field, v, max); };
  };
  RETURN_IF_ERROR(check(in.DisplayName, text("display_name", kMaxDisplayNameChars)));
  RETURN_IF_ERROR(check(in.Description, text("description", kMaxDescriptionChars)));
  RETURN_IF_ERROR(check(in.Host, checkHost));
  if (in.SSTPPort) RETURN_IF_ERROR(checkSSTPPort(*in.SSTPPort));
  RETURN_IF_ERROR(check(in.Username, checkUsername));
  RETURN_IF_ERROR(check(in.Password, checkPassword));
  if (in.Route) {
    RETURN_IF_ERROR(check(in.Route->RemoteSubnet, checkRemoteSubnet));
    RETURN_IF_ERROR(check(in.Route->RemoteGateway, checkRemoteGateway));
  }
  if (in.Monitor && in.Monitor->BaseIntervalSec) {
    RETURN_IF_ERROR(checkMonitorSeconds("base_interval_sec", *in.Monitor->BaseIntervalSec));
  }
  return base::Ok();
}

}  // namespace usecase::node
