/*
 * Pins the text that a node and its route render to, and the names and statuses derived around it,
 * by feeding literal values to free functions and comparing the results exactly. Two small
 * builders supply the nodes and routes, and the tables keep one input and its wanted output per
 * row. The unit text is checked once in full, then by its start line and its line count, so a
 * change in the fixed lines breaks one test and not every row. The later tests cover which field
 * blocks a render, how a node ID is derived, and how a finished job's type and the unit's state
 * become a status.
 */
#include "usecase/job/node_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "domain/node_identity.h"

namespace usecase::job {
namespace {

// ID and Code are fixed and differ on purpose to the eye: the monitor text must show the ID, so a
// mix-up of the two would be seen.
domain::Node makeNode(std::string host, std::int64_t port, std::string user, std::string password) {
  domain::Node n;
  n.ID = "sstp_office_main";
  n.Code = "office_main";
  n.Host = std::move(host);
  n.SSTPPort = port;
  n.Username = std::move(user);
  n.Password = std::move(password);
  return n;
}

domain::NodeRoute makeRoute(std::string subnet, std::string gateway) {
  domain::NodeRoute r;
  r.RemoteSubnet = std::move(subnet);
  r.RemoteGateway = std::move(gateway);
  return r;
}

// The whole text, byte for byte, for the description's own example.
TEST(RenderUnitTest, FullTextWithRoute) {
  // Port 443 adds nothing after the host, so the expected --tls-ext value is the bare name.
  std::string got = renderUnit(makeNode("vpn.example.net", 443, "admin", "P"), {},
                               makeRoute("10.20.0.0/16", "10.20.0.1"));
  EXPECT_EQ(got,
            "[Unit]\n"
            "Description = sstp coonection\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "RemainAfterExit=true\n"
            "ExecStart=/usr/sbin/sstpc --user admin --password P --tls-ext vpn.example.net "
            "noauth\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "Restart=on-failure\n"
            "RestartSec=60s\n"
            "ExecStartPost=/usr/bin/sleep 5\n"
            "ExecStartPost=/usr/sbin/ip route add 10.20.0.0/16 via 10.20.0.1\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Eighteen newlines with a route; the route test below counts 17 without one, so the route
  // accounts for exactly one line.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 18);
}

// The "=" in the prefix matters: without it the ExecStartPost lines would match too. A unit with
// no start line gives "", which equals no wanted row and so fails the comparison.
std::string startLine(const std::string& unit) {
  for (const std::string& line : base::Split(unit, "\n")) {
    if (line.starts_with("ExecStart=")) return line;
  }
  return "";
}

// The port is added only when it is positive and not 443: 8443 gives H:8443, while 0 and -5 give
// plain H. A blank password drops the whole --password option, and an empty user becomes admin.
// Host, user and password are trimmed before they are placed in the line.
TEST(RenderUnitTest, StartLineVariants) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string user, password, want;
  };
  const Case cases[] = {
      {"H", 443, "admin", "P",
       "ExecStart=/usr/sbin/sstpc --user admin --password P --tls-ext H noauth"},
      {"H", 444, "admin", "P",
       "ExecStart=/usr/sbin/sstpc --user admin --password P --tls-ext H:444 noauth"},
      {"H", 0, "admin", "P",
       "ExecStart=/usr/sbin/sstpc --user admin --password P --tls-ext H noauth"},
      {"H", -5, "admin", "P",
       "ExecStart=/usr/sbin/sstpc --user admin --password P --tls-ext H noauth"},
      {"H", 443, "admin", "", "ExecStart=/usr/sbin/sstpc --user admin --tls-ext H noauth"},
      {"H", 443, "admin", "   ", "ExecStart=/usr/sbin/sstpc --user admin --tls-ext H noauth"},
      {"H", 443, "", "P", "ExecStart=/usr/sbin/sstpc --user admin --password P --tls-ext H noauth"},
      {" H ", 8443, " bob ", " pw ",
       "ExecStart=/usr/sbin/sstpc --user bob --password pw --tls-ext H:8443 noauth"},
      // No host: the port has nothing to attach to.
      {"", 444, "admin", "", "ExecStart=/usr/sbin/sstpc --user admin --tls-ext  noauth"},
      // systemd would expand these; doubled they reach sstpc unchanged.
      {"H", 443, "admin", "p%h$x",
       "ExecStart=/usr/sbin/sstpc --user admin --password p%%h$$x --tls-ext H noauth"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startLine(renderUnit(makeNode(c.host, c.port, c.user, c.password), {}, {})), c.want)
        << "host=" << c.host << " port=" << c.port;
  }
}

// Half a route is no route: with the subnet or the gateway blank the line is left out, since "ip
// route add" needs both here. The lambda compares newline counts, 17 being the text without a
// route.
TEST(RenderUnitTest, RouteLineNeedsSubnetAndGateway) {
  auto lines = [](const domain::NodeRoute& r) {
    std::string u = renderUnit(makeNode("H", 443, "admin", "P"), {}, r);
    return std::count(u.begin(), u.end(), '\n');
  };
  EXPECT_EQ(lines(makeRoute("10.20.0.0/16", "")), 17);
  EXPECT_EQ(lines(makeRoute("", "10.20.0.1")), 17);
  EXPECT_EQ(lines(makeRoute(" ", " ")), 17);
  EXPECT_EQ(lines({}), 17);
  std::string u =
      renderUnit(makeNode("H", 443, "admin", "P"), {}, makeRoute(" 10.1.0.0/24 ", " 10.1.0.1 "));
  // The search text starts with a newline and runs on to [Install], so it proves that the route
  // line is complete, trimmed and the last one of its section.
  EXPECT_NE(u.find("\nExecStartPost=/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1\n\n[Install]"),
            std::string::npos);
}

// The comparison is exact, so it also shows that the password and port given to the node stay out
// of the monitor text.
TEST(RenderMonitorTest, Format) {
  domain::Node n = makeNode("vpn.example.net", 443, "admin", "secret");
  n.MonitorEnabled = true;
  EXPECT_EQ(renderMonitor(n),
            "node=sstp_office_main\nhost=vpn.example.net\nmonitor_enabled=true\n");
  n.MonitorEnabled = false;
  // Code is still office_main here; only the ID changes, and the node= line follows it.
  n.ID = "legacy";
  EXPECT_EQ(renderMonitor(n), "node=legacy\nhost=vpn.example.net\nmonitor_enabled=false\n");
}

// The result names the refused field, or is empty when the unit can be written. Blanks around a
// value pass because rendering trims them, but a blank inside one would split it into two
// arguments, and a newline could start a directive of its own, as in the ExecStartPre row. A
// password of just ";" is refused because systemd reads a lone semicolon as a separator between
// commands. The last row has no gateway, so no route line would be written, yet its subnet is
// still refused.
TEST(UnsafeUnitFieldTest, RefusesValuesThatBreakOutOfTheirWord) {
  struct Case {
    domain::Node node;
    domain::NodeRoute route;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {makeNode("H", 443, "admin", "P"), makeRoute("10.0.0.0/8", "10.0.0.1"), std::nullopt},
      {makeNode(" H ", 443, " admin ", " p%$! "), {}, std::nullopt},
      {makeNode("H", 443, "admin", "a b"), {}, "password"},
      {makeNode("H", 443, "admin", "x\nExecStartPre=/bin/false"), {}, "password"},
      {makeNode("H", 443, "ad\"min", "P"), {}, "username"},
      {makeNode("H\\", 443, "admin", "P"), {}, "host"},
      {makeNode("H\n", 443, "admin", "P"), {}, "host"},
      {makeNode("H", 443, "admin", ";"), {}, "password"},
      {makeNode("H", 443, "admin", "P"), makeRoute("10.0.0.0/8;", "10.0.0.1 x"), "remote_gateway"},
      {makeNode("H", 443, "admin", "P"), makeRoute("10.0.0.0/8'", ""), "remote_subnet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unsafeUnitField(c.node, c.route), c.want) << c.node.Password;
  }
}

// Each capital starts a new word, so sstpABC becomes sstp_a_b_c and not sstp_abc. For the agent's
// ID the order is: a trimmed ID that has something after "sstp_", then the unit name, then the
// code, then sstp_unknown. A bare "sstp_" does not count, so that row falls through to its code,
// office.
TEST(AgentNodeIDTest, Derivations) {
  EXPECT_EQ(domain::canonicalNodeIDFromUnitName("sstpBranchOffice.service"), "sstp_branch_office");
  EXPECT_EQ(domain::canonicalNodeIDFromUnitName("sstpABC.service"), "sstp_a_b_c");
  EXPECT_EQ(domain::canonicalNodeIDFromUnitName("sstp.service"), "sstp_unknown");
  EXPECT_EQ(domain::fallbackUnitNameFromCode("  office_2x "), "sstpOffice2x.service");

  struct Case {
    std::string id, code, unit, want;
  };
  const Case cases[] = {
      {"sstp_office_main", "x", "sstpOther.service", "sstp_office_main"},
      {" sstp_office_main ", "", "", "sstp_office_main"},
      {"sstp_", "office", "", "sstp_office"},
      {"legacy-7", "ignored", "sstpBranchOffice.service", "sstp_branch_office"},
      {"legacy-7", "branch_office", "  ", "sstp_branch_office"},
      {"", "", "", "sstp_unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain::canonicalAgentNodeID(c.id, c.code, c.unit), c.want) << c.id << "/" << c.unit;
  }
}

// The job type is looked at first: a stop gives stopped and an archive gives inactive whatever
// systemd reports. After that the unit's state decides, and the route matters only for an active
// unit, where its absence turns healthy into degraded. States other than active and inactive, the
// empty one and activating included, end as error.
TEST(DeriveRuntimeStatusTest, FirstMatchWins) {
  struct Case {
    std::string type, state;
    bool route;
    std::string want;
  };
  const Case cases[] = {
      {"node.stop", "active", true, "stopped"},
      {"node.stop", "failed", false, "stopped"},
      {"node.archive", "active", true, "inactive"},
      {"node.start", "inactive", true, "inactive"},
      {"node.start", "active", true, "healthy"},
      {"node.start", "active", false, "degraded"},
      {"node.start", "failed", false, "error"},
      {"node.create", "", false, "error"},
      {"node.check", "activating", true, "error"},
      // Compared as stored, untrimmed.
      {" node.stop", "active", true, "healthy"},
  };
  for (const Case& c : cases) {
    domain::NodeUnitStatus r{.SystemdState = c.state, .RoutePresentActual = c.route};
    EXPECT_EQ(deriveRuntimeStatus(c.type, r), c.want) << c.type << " " << c.state;
  }
}

}  // namespace
}  // namespace usecase::job
