#include "usecase/node/validation.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>

#include "domain/node_identity.h"

namespace usecase::node {
namespace {

// Every code that passes gives a unit name and a node id of the agent's own forms, within
// systemd's 255 bytes; every code that fails would have been refused by the agent (or is far
// longer than any operator's).
TEST(ValidationTest, CodeBecomesAUnitOrIsRefused) {
  // The string with a NUL is given its length of 3; built from the plain literal it would end at
  // the NUL and test just "a". "sstp_abc" passes while "sstp_" and "sstp___" fail, so the prefix
  // needs something real after it.
  struct Case {
    std::string requested;
    bool ok;
  } cases[] = {
      {"office_main", true},
      {"Office-Main 2", true},
      {"sstp_abc", true},
      {"_a", true},
      {"1", true},
      {std::string(kMaxCodeChars, 'a'), true},
      {std::string(kMaxCodeChars + 1, 'a'), false},
      {std::string(4100, 'a'), false},
      {"../../etc/x", false},
      {"a;b$(id)", false},
      {"офис", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a.b", false},
      {"a/b", false},
      {"---", false},
      {"sstp_", false},
      {"sstp___", false},
  };
  for (const auto& c : cases) {
    // The check sees the normalised code, not the typed one, which is why "Office-Main 2" can pass
    // despite its capitals, dash and space.
    const std::string code = domain::normalizeRequestedCode(c.requested);
    base::Status st = checkCode(code);
    EXPECT_EQ(st.has_value(), c.ok) << c.requested;
    // A refused code has no unit or id worth checking, so the case ends after its message is
    // examined.
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("code ")) << st.error().Text();
      continue;
    }
    const std::string unit = domain::systemdUnitNameFromCode(code);
    const std::string id = domain::canonicalNodeIDFromCode(code);
    EXPECT_LE(unit.size(), 255u);
    // The agent's forms: ^sstp[[:alnum:]_.-]+\.service$ and ^sstp_[a-z0-9_]+$.
    ASSERT_TRUE(unit.starts_with("sstp") && unit.ends_with(".service")) << unit;
    // Cuts off "sstp" (4 bytes) and ".service" (8 bytes): "sstpMain.service" has 16 bytes, which
    // leaves the 4 of "Main". The ASSERT above guarantees at least 12 bytes, so the subtraction
    // cannot wrap.
    std::string_view word(unit);
    word = word.substr(4, word.size() - 4 - 8);
    EXPECT_FALSE(word.empty()) << unit;
    // Stricter than the agent's form, which also allows underscore, dot and dash. The cast matters
    // because isalnum is undefined for negative char values.
    for (char ch : word) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << unit;
    // A size above 5 means that something follows the prefix; an id of just "sstp_" would not
    // match the agent's form.
    ASSERT_TRUE(id.starts_with("sstp_") && id.size() > 5) << id;
    for (char ch : id.substr(5)) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << id;
    }
  }
}

// The values that become arguments of the tunnel client, each at and past its limit.
TEST(ValidationTest, ArgumentsAreBoundedSingleWords) {
  using Check = std::function<base::Status(std::string_view)>;
  // The field doubles as the expected first word of the error. The rules differ by field: a
  // leading dash is refused for host and username, where it could be read as an option, but is
  // fine in a password. An empty password passes and an empty host does not.
  struct Case {
    std::string field;
    Check check;
    std::string value;
    bool ok;
  } cases[] = {
      {"host", checkHost, "vpn.example.net", true},
      {"host", checkHost, std::string(kMaxHostBytes, 'h'), true},
      {"host", checkHost, std::string(kMaxHostBytes + 1, 'h'), false},
      {"host", checkHost, "-oProxyCommand", false},
      {"host", checkHost, "vpn\nExecStartPre=/bin/sh", false},
      {"host", checkHost, "a-b.example.net", true},
      {"host", checkHost, "", false},
      {"username", checkUsername, "alice", true},
      {"username", checkUsername, std::string(kMaxUsernameBytes, 'u'), true},
      {"username", checkUsername, std::string(kMaxUsernameBytes + 1, 'u'), false},
      {"username", checkUsername, "--password", false},
      {"username", checkUsername, "a\tb", false},
      {"password", checkPassword, "s3cr3t!#$%&*", true},
      {"password", checkPassword, "-starts-with-a-dash", true},
      {"password", checkPassword, std::string(kMaxPasswordBytes, 'p'), true},
      {"password", checkPassword, std::string(kMaxPasswordBytes + 1, 'p'), false},
      {"password", checkPassword, std::string("a\0b", 3), false},
      {"password", checkPassword, "", true},
  };
  for (const auto& c : cases) {
    base::Status st = c.check(c.value);
    // The value is cut to 40 bytes in the failure output, as some cases are built to exceed a
    // limit.
    EXPECT_EQ(st.has_value(), c.ok) << c.field << " " << c.value.substr(0, 40);
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with(c.field + " ")) << st.error().Text();
      // Searching for an empty string succeeds at position 0 in any text, so the empty host would
      // fail the next check without this guard.
      if (!c.value.empty()) {
        EXPECT_EQ(st.error().Text().find(c.value), std::string::npos) << "the value is not shown";
      }
    }
  }
}

TEST(ValidationTest, TextLengthCountsCharacters) {
  // The limit counts characters of UTF-8 text: "äöüß" is eight bytes but four characters, one over
  // the limit of 3. The megabyte string checks that a huge value is refused as well.
  struct Case {
    std::string value;
    size_t max;
    bool ok;
  } cases[] = {
      {"", 3, true},
      {"abc", 3, true},
      {"abcd", 3, false},
      {"äöü", 3, true},  // six bytes, three characters
      {"äöüß", 3, false},
      {std::string(kMaxDisplayNameChars, 'x'), kMaxDisplayNameChars, true},
      {std::string(1 << 20, 'x'), kMaxDisplayNameChars, false},
  };
  for (const auto& c : cases) {
    base::Status st = checkTextLength("display_name", c.value, c.max);
    EXPECT_EQ(st.has_value(), c.ok) << c.value.size();
    if (!st) {
      // The whole message is compared here, so "abcd" with a limit of 3 must give "display_name
      // must be at most 3 characters".
      EXPECT_EQ(st.error().Text(),
                "display_name must be at most " + std::to_string(c.max) + " characters");
    }
  }
}

TEST(ValidationTest, RouteValues) {
  struct Case {
    std::string subnet, gateway, failed_field;  // "" when accepted
  } cases[] = {
      {"10.20.0.0/24", "10.20.0.1", ""},
      {"fd00:1::/64", "fd00:1::1", ""},
      {"", "", ""},
      {"10.20.0.0/24", "", ""},
      {"", "10.20.0.1", ""},
      {"10.20.0.0", "", "remote_subnet"},
      {"10.20.0.0/33", "", "remote_subnet"},
      {"office", "", "remote_subnet"},
      {"10.20.0.0/24;reboot", "", "remote_subnet"},
      {"10.20.0.0/24 dev eth0", "", "remote_subnet"},
      {"10.143.0.7/24", "", "remote_subnet"},
      {"fd00:1::1/64", "", "remote_subnet"},
      {"10.143.0.7/32", "10.143.0.1", ""},
      {"10.20.0.0/24", "gw.example.net", "remote_gateway"},
      {"10.20.0.0/24", "10.20.0.0/24", "remote_gateway"},
      {"10.20.0.0/24", "fd00::1", "remote_gateway"},
      {"fd00::/64", "10.0.0.1", "remote_gateway"},
  };
  for (const auto& c : cases) {
    // Each check runs only if the one before it passed, so st holds the first failure. The family
    // check comes last because it compares two values already known to be well formed; a mix of
    // IPv4 and IPv6 is blamed on the gateway.
    base::Status st = checkRemoteSubnet(c.subnet);
    if (st) st = checkRemoteGateway(c.gateway);
    if (st) st = checkRouteFamilies(c.subnet, c.gateway);
    EXPECT_EQ(st.has_value(), c.failed_field.empty()) << c.subnet << " via " << c.gateway;
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with(c.failed_field + " ")) << st.error().Text();
    }
  }
}

// The values end up as single words of the unit's start and route lines.
TEST(ValidationTest, SSTPPortRange) {
  // The values past the range would fool a check that narrowed first: 65536 cut to 16 bits is 0,
  // which is accepted, and so are the low 16 bits of 2^31 and of INT64_MIN.
  struct Case {
    std::int64_t port;
    bool ok;
  } cases[] = {{0, true},
               {1, true},
               {443, true},
               {65535, true},
               {-1, false},
               {65536, false},
               {std::int64_t{1} << 31, false},
               {INT64_MIN, false}};
  for (const auto& c : cases) {
    base::Status st = checkSSTPPort(c.port);
    EXPECT_EQ(st.has_value(), c.ok) << c.port;
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("sstp_port ")) << st.error().Text();
    }
  }
}

TEST(ValidationTest, UnitWordCheck) {
  // Quotes, backslashes and whitespace would change how systemd splits a line, and the Unicode
  // spaces U+00A0 and U+2028 are refused too. A semicolon standing alone separates commands in
  // systemd, so ";" fails, while "a;b" and ";;" are ordinary words.
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"s3cr3t!#$%&*", true}, {"10.0.0.0/24", true}, {"", true},          {"pa ss", false},
      {"host\n", false},      {"a\tb", false},       {"a\"b", false},     {"a'b", false},
      {"a\\b", false},        {"a\x7f", false},      {"a\u00a0b", false}, {"a\u2028b", false},
      {";", false},           {"a;b", true},         {";;", true},
  };
  for (const auto& c : cases) {
    base::Status st = checkUnitWord("password", c.value);
    EXPECT_EQ(st.has_value(), c.ok) << c.value;
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("password must be one word")) << st.error().Text();
      // For the value ";" this means that the message may not contain a semicolon at all. The
      // empty value needs no guard here, because it is accepted.
      EXPECT_EQ(st.error().Text().find(c.value), std::string::npos) << "the value is a secret";
    }
  }
}

TEST(ValidationTest, MonitorPolicyStaysInItsRanges) {
  struct Case {
    std::int64_t interval, attempts;
    std::string refused;  // the field the refusal names; empty: accepted
  };
  const Case cases[] = {
      {0, 0, ""},  // not given: the defaults
      {10, 0, ""},
      {86400, 100, ""},
      {9, 3, "base_interval_sec"},
      {86401, 3, "base_interval_sec"},
      {-5, 3, "base_interval_sec"},
      {300, 101, "max_restart_attempts"},
      {300, -1, "max_restart_attempts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.attempts));
    CreateInput in{.Code = "a", .DisplayName = "A", .Host = "vpn.example.net"};
    in.Monitor.BaseIntervalSec = c.interval;
    in.Monitor.MaxRestartAttempts = c.attempts;
    base::Status created = checkCreateInput(in, "a");
    UpdateInput change;
    change.Monitor = UpdateMonitorInput{.BaseIntervalSec = c.interval};
    base::Status updated = checkUpdateInput(change);
    if (c.refused.empty()) {
      EXPECT_TRUE(created) << created.error().Text();
    } else {
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().Text().starts_with(c.refused)) << created.error().Text();
    }
    // An update's interval is always given: 0 is out of range there.
    if (c.refused != "max_restart_attempts") {
      ASSERT_EQ(static_cast<bool>(updated), c.interval != 0 && c.refused.empty());
      if (!updated) {
        EXPECT_TRUE(updated.error().Text().starts_with("base_interval_sec"));
      }
    }
  }
}

}  // namespace
}  // namespace usecase::node
