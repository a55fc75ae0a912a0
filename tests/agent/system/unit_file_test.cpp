// The unit file reader and merge: the worked examples byte for byte, then tables of the rules.
#include "agent/system/unit_file.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace agent {
namespace {

using protocol::NodeRoute;

// Lines joined with newlines, for writing units line by line.
std::string lines(std::initializer_list<std::string_view> ls) {
  // There is no newline at the end, so the tests add "\n" where the merge is expected to write
  // one. An empty item in the middle gives a blank line, which the case with the unknown section
  // uses.
  std::string out;
  for (std::string_view l : ls) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// The unit as the controller would render it, always with user alice and password new. It has no
// route line, because mergeUnitRender takes the route as an argument of its own.
std::string desiredUnit(std::string_view description, std::string_view tls_ext) {
  return lines({"[Unit]", "Description=" + std::string(description), "[Service]",
                "ExecStart=/usr/sbin/sstpc --user alice --password new --tls-ext " +
                    std::string(tls_ext) + " noauth",
                "[Install]", "WantedBy=multi-user.target"});
}

TEST(MergeUnitRenderTest, WorkedMergeKeepsEverythingButTheControllersFacts) {
  // Mixes lines the merge must replace (description, credentials, host, route) with lines it must
  // keep (After, the sleep, LimitNOFILE). The sleep is an ExecStartPost as well, so the key alone
  // must not be enough to treat a line as the route.
  std::string existing =
      lines({"[Unit]", "Description=old tunnel", "After=network-online.target", "[Service]",
             "ExecStart=/usr/sbin/sstpc --user bob --password old --tls-ext h1 "
             "noauth",
             "ExecStartPost=/usr/bin/sleep 5",
             "ExecStartPost=/usr/sbin/ip route add 10.0.0.0/24 via 10.0.0.1", "LimitNOFILE=4096",
             "[Install]", "WantedBy=multi-user.target"});
  std::string want = lines({"[Unit]", "Description=D", "After=network-online.target", "[Service]",
                            "ExecStart=/usr/sbin/sstpc --user alice --password new --tls-ext h2 "
                            "noauth",
                            "ExecStartPost=/usr/bin/sleep 5",
                            "ExecStartPost=/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1",
                            "LimitNOFILE=4096", "[Install]", "WantedBy=multi-user.target"}) +
                     "\n";
  EXPECT_EQ(mergeUnitRender(existing, desiredUnit("D", "h2"), NodeRoute{"10.1.0.0/24", "10.1.0.1"}),
            want);
}

TEST(MergeUnitRenderTest, WorkedInsertionIntoAnExecStartLine) {
  // None of the three options is there yet. User and password go right behind the program, with
  // the password ending up in front, and --tls-ext goes before the first positional word, vpn1.
  // The flag --cert-warn keeps its place ahead of it.
  EXPECT_EQ(
      patchExecStartLine("ExecStart=/usr/sbin/sstpc --cert-warn vpn1 noauth", "alice", "p", "h2"),
      "ExecStart=/usr/sbin/sstpc --password p --user alice --cert-warn --tls-ext h2 vpn1 "
      "noauth");
}

TEST(MergeUnitRenderTest, Rules) {
  // Shared by the cases that want a route. Those that pass NodeRoute{} want none, and no route
  // line may appear in their result.
  const NodeRoute route{"10.1.0.0/24", "10.1.0.1"};
  struct Case {
    const char* name;
    std::string existing;
    // An empty render brings no description and no ExecStart, so such a case shows the route or
    // newline rule by itself.
    std::string desired;
    NodeRoute route;
    // A result that is not empty ends in exactly one newline, whatever the input ended in; an
    // empty one stays empty, without a newline. Where the desired ExecStart names no user, --user
    // admin is expected, since that is the default read from it.
    std::string want;
  } cases[] = {
      {"no existing unit: the trimmed render and one newline", "  \n", "\n[Unit]\nX=1\n\n\n", route,
       "[Unit]\nX=1\n"},
      {"nothing at all", "", " \n", route, ""},
      {"description with blanks around its equals sign",
       lines({"[Unit]", "Description = old", "[Service]"}), desiredUnit("D", "h"), NodeRoute{},
       lines({"[Unit]", "Description=D", "[Service]"}) + "\n"},
      {"no [Unit] line: [Unit] and the description go in front",
       lines({"[Service]", "Type=simple"}), desiredUnit("D", "h"), NodeRoute{},
       lines({"[Unit]", "Description=D", "[Service]", "Type=simple"}) + "\n"},
      {"[Unit] without a description line gets one right after it",
       lines({"[Unit]", "After=x", "[Service]"}), desiredUnit("D", "h"), NodeRoute{},
       lines({"[Unit]", "Description=D", "After=x", "[Service]"}) + "\n"},
      {"[Unit] as the last line", "[Unit]", desiredUnit("D", "h"), NodeRoute{},
       lines({"[Unit]", "Description=D"}) + "\n"},
      {"route line: both values replaced, the rest of the line kept",
       "ExecStartPost=-/usr/sbin/ip route add 10.0.0.0/24 via 10.0.0.1 metric 5", "", route,
       "ExecStartPost=-/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1 metric 5\n"},
      {"empty gateway: the route line goes and none is added",
       lines({"[Service]", "ExecStartPost=/usr/sbin/ip route add 10.0.0.0/24 via 10.0.0.1",
              "[Install]"}),
       "", NodeRoute{"10.1.0.0/24", ""}, lines({"[Service]", "[Install]"}) + "\n"},
      {"no route line: added right before [Install]",
       lines({"[Service]", "Type=simple", "[Install]", "WantedBy=multi-user.target"}), "", route,
       lines({"[Service]", "Type=simple",
              "ExecStartPost=/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1", "[Install]",
              "WantedBy=multi-user.target"}) +
           "\n"},
      {"no route line and no [Install]: added at the very end", lines({"[Service]", "Type=simple"}),
       "", route,
       lines({"[Service]", "Type=simple",
              "ExecStartPost=/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1"}) +
           "\n"},
      {"port 8080 travels with the host", "ExecStart=/usr/sbin/sstpc --tls-ext old noauth",
       lines({"ExecStart=/usr/sbin/sstpc --tls-ext h:8080 noauth"}), NodeRoute{},
       "ExecStart=/usr/sbin/sstpc --user admin --tls-ext h:8080 noauth\n"},
      {"port 443 is left out", "ExecStart=/usr/sbin/sstpc --tls-ext old noauth",
       "ExecStart=/usr/sbin/sstpc --tls-ext h:443 noauth", NodeRoute{},
       "ExecStart=/usr/sbin/sstpc --user admin --tls-ext h noauth\n"},
      {"--tls-ext inserted before the first positional word, after option values",
       "ExecStart=/usr/sbin/sstpc --user bob --ca-cert /c.pem --nolaunchpppd vpn1 noauth",
       "ExecStart=/usr/sbin/sstpc --tls-ext h2 x", NodeRoute{},
       "ExecStart=/usr/sbin/sstpc --user admin --ca-cert /c.pem --nolaunchpppd --tls-ext h2 vpn1 "
       "noauth\n"},
      {"comments, blank lines and unknown sections survive",
       lines({"# hand made", "[Unit]", "Description=x", "", "[X-Custom]", "Key=1", "[Install]"}),
       desiredUnit("D", "h"), NodeRoute{},
       lines({"# hand made", "[Unit]", "Description=D", "", "[X-Custom]", "Key=1", "[Install]"}) +
           "\n"},
      {"trailing newlines collapse to one", "[Install]\n\n\n\n", "", NodeRoute{}, "[Install]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeUnitRender(c.existing, c.desired, c.route), c.want) << c.name;
  }
}

TEST(MergeUnitRenderTest, ExistingCredentialsStayWhenTheRenderHasNone) {
  // The two credentials behave differently. A missing password reads as empty, and empty leaves
  // the old value alone, so secret stays; a missing user reads as admin, which replaces bob. With
  // no --tls-ext in the render its first positional word, x, becomes the host, while the unit's
  // own positional x remains where it was.
  std::string existing = "ExecStart=/usr/sbin/sstpc --user bob --password secret --tls-ext h1 x";
  // The render names no password: the unit's own stays; the user name defaults to admin.
  EXPECT_EQ(mergeUnitRender(existing, "ExecStart=/usr/sbin/sstpc x", NodeRoute{}),
            "ExecStart=/usr/sbin/sstpc --user admin --password secret --tls-ext x x\n");
}

TEST(PatchExecStartLineTest, Table) {
  // An option already in the line gets its value replaced in place; a missing one is inserted.
  // With all three replacements empty only the spacing may change: runs of blanks between words
  // shrink to one, and the indent before ExecStart stays. A line without an equals sign, or with
  // nothing behind it, comes back untouched.
  struct Case {
    const char* line;
    const char* user;
    const char* password;
    const char* host;
    const char* want;
  } cases[] = {
      {"ExecStart=/usr/sbin/sstpc --user bob --password old --tls-ext h1 noauth", "alice", "new",
       "h2", "ExecStart=/usr/sbin/sstpc --user alice --password new --tls-ext h2 noauth"},
      // An empty replacement leaves the old value in place.
      {"ExecStart=/usr/sbin/sstpc --password old x", "", "", "",
       "ExecStart=/usr/sbin/sstpc --password old x"},
      {"ExecStart=/usr/sbin/sstpc", "u", "", "", "ExecStart=/usr/sbin/sstpc --user u"},
      {"ExecStart=/usr/sbin/sstpc", "", "p", "", "ExecStart=/usr/sbin/sstpc --password p"},
      {"ExecStart=/usr/sbin/sstpc", "", "", "h", "ExecStart=/usr/sbin/sstpc --tls-ext h"},
      // An option whose value is the last word replaces nothing.
      {"ExecStart=/usr/sbin/sstpc --user", "u", "", "",
       "ExecStart=/usr/sbin/sstpc --user u --user"},
      {"no equals sign", "u", "p", "h", "no equals sign"},
      {"ExecStart=   ", "u", "p", "h", "ExecStart=   "},
      {"  ExecStart=/usr/sbin/sstpc   a    b", "", "", "", "  ExecStart=/usr/sbin/sstpc a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patchExecStartLine(c.line, c.user, c.password, c.host), c.want) << c.line;
  }
}

TEST(PatchRouteExecStartPostTest, Table) {
  // Only the words behind "add" and "via" change, and whatever follows, here dev ppp0, is kept.
  EXPECT_EQ(
      patchRouteExecStartPost("ExecStartPost=/usr/sbin/ip route add a via b dev ppp0", "S", "G"),
      "ExecStartPost=/usr/sbin/ip route add S via G dev ppp0");
  // Nothing follows "add", so there is no value to replace, and none is appended. This differs
  // from patchExecStartLine, which inserts what is missing.
  EXPECT_EQ(patchRouteExecStartPost("ExecStartPost=/usr/sbin/ip route add", "S", "G"),
            "ExecStartPost=/usr/sbin/ip route add");
  EXPECT_EQ(patchRouteExecStartPost("no equals", "S", "G"), "no equals");
}

TEST(ParseManagedNodeMetadataTest, Table) {
  struct Case {
    const char* name;
    std::string unit;
    // Fields a case does not name keep their member defaults, so each case also checks that
    // nothing else was filled in. User admin and port 443 are named throughout because the parser
    // sets them even for an empty unit. To find the positional host it must know that --ca-cert
    // takes a value and --cert-warn does not; otherwise /c would be taken for the host. Of two
    // route lines the later one counts.
    ManagedNodeMetadata want;
  } cases[] = {
      {"defaults", "", {.Username = "admin", .SSTPPort = 443}},
      {"host with port",
       "ExecStart=/usr/sbin/sstpc --user u --password p --tls-ext h:444 noauth",
       {.Host = "h", .Username = "u", .Password = "p", .SSTPPort = 444}},
      {"host alone keeps 443",
       "ExecStart=/usr/sbin/sstpc --tls-ext h noauth",
       {.Host = "h", .Username = "admin", .SSTPPort = 443}},
      {"no --tls-ext: the first positional word",
       "ExecStart=/usr/sbin/sstpc --cert-warn --ca-cert /c vpn.example:8443 noauth",
       {.Host = "vpn.example", .Username = "admin", .SSTPPort = 8443}},
      {"a port that is no number stays 443",
       "ExecStart=/usr/sbin/sstpc --tls-ext h:x",
       {.Host = "h", .Username = "admin", .SSTPPort = 443}},
      {"description and the last route line",
       lines({"  Description = My tunnel ",
              "ExecStartPost=/usr/sbin/ip route add 1.0.0.0/8 via 1.1.1.1",
              "ExecStartPost=/usr/sbin/ip route add 10.8.0.0/24 via 10.8.0.1"}),
       {.Description = "My tunnel",
        .Username = "admin",
        .SSTPPort = 443,
        .RemoteSubnet = "10.8.0.0/24",
        .RemoteGateway = "10.8.0.1"}},
  };
  for (const auto& c : cases) {
    ManagedNodeMetadata got = parseManagedNodeMetadata(c.unit);
    // Compared field by field, so that a failure names the field as well as the case.
    EXPECT_EQ(got.Description, c.want.Description) << c.name;
    EXPECT_EQ(got.Host, c.want.Host) << c.name;
    EXPECT_EQ(got.Username, c.want.Username) << c.name;
    EXPECT_EQ(got.Password, c.want.Password) << c.name;
    EXPECT_EQ(got.SSTPPort, c.want.SSTPPort) << c.name;
    EXPECT_EQ(got.RemoteSubnet, c.want.RemoteSubnet) << c.name;
    EXPECT_EQ(got.RemoteGateway, c.want.RemoteGateway) << c.name;
  }
}

}  // namespace
}  // namespace agent
