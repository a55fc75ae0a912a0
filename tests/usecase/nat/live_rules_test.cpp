// The pure half of the NAT desired state, as tables: binding keys, the synthetic ids and names of
// live rules, the sort order, the live merge of stored patches (with the binding a changed rule
// keeps), and the join the forward list shows.
#include "usecase/nat/live_rules.h"

#include <gtest/gtest.h>

#include "usecase/nat/command_service.h"

namespace usecase::nat {
namespace {

// Live records must carry this exact instant as CreatedAt. Its nanosecond digits make a conversion
// that rounds to milliseconds or microseconds fail the comparison.
const base::Time kNow = base::Time::FromUnixNano(1718000000123456789);

// Builds a rule as the host reports it. Texts are taken untouched, so a case can pass blanks or
// capitals and see what the code under test does with them.
domain::LiveNATRule wire(std::string protocol, std::string external, std::int64_t port,
                         std::string destination, std::int64_t destination_port) {
  domain::LiveNATRule r;
  // The reported id, name and comment are filled on purpose: the expected records carry a
  // synthetic id and name and a fixed comment, so a value leaking through from here fails the
  // test.
  r.ID = "nat_live_1";
  r.Name = "ignored";
  r.Comment = "ignored";
  r.Protocol = std::move(protocol);
  r.ExternalIP = std::move(external);
  r.ExternalPort = port;
  r.DestinationIP = std::move(destination);
  r.DestinationPort = destination_port;
  return r;
}

// A stored rule; `status` is its verification status.
domain::NATRule storedRule(std::string id, std::string external, std::int64_t port,
                           std::string destination, std::string status = "pending_apply") {
  // The rule starts enabled, active and without an original binding; cases change only the field
  // they are about. Protocol and destination port are fixed, so address and port alone tell
  // bindings apart.
  domain::NATRule r;
  r.ID = std::move(id);
  r.Protocol = "tcp";
  r.ExternalIP = std::move(external);
  r.ExternalPort = port;
  // The sort order follows the port, as it does for live records, so stored and live rules
  // interleave by port in the expected lists.
  r.SortOrder = port;
  r.DestinationIP = std::move(destination);
  r.DestinationPort = 80;
  r.Enabled = true;
  r.LifecycleStatus = "active";
  r.VerificationStatus = std::move(status);
  r.Version = 1;
  return r;
}

// Works on a copy and leaves the current binding alone: a rule on port 90 with original port 80
// stands for a forward moved from 80 to 90.
domain::NATRule original(domain::NATRule r, std::string external, std::int64_t port) {
  r.OriginalExternalIP = std::move(external);
  r.OriginalExternalPort = port;
  r.OriginalProtocol = "tcp";
  return r;
}

// Goes through the real conversion instead of filling a record by hand, so merge cases see the
// synthetic id. No node is passed; a test that needs one sets NodeID afterwards.
domain::NATRule live(std::string external, std::int64_t port, std::string destination) {
  return liveRuleRecord(wire("tcp", std::move(external), port, std::move(destination), 80), kNow);
}

// "id@binding" for each rule, in order.
std::vector<std::string> summary(const std::vector<domain::NATRule>& rules) {
  // Expected lists go through this same helper, so a change in the key format alone does not fail
  // the merge cases; the literal keys in KeysIdsAndNames pin the format.
  std::vector<std::string> out;
  for (const auto& r : rules) {
    // The destination is appended too, because a stored rule and the live rule it replaces can
    // share a binding and differ only in where they send the traffic.
    out.push_back(r.ID + "@" + bindingKeyOf(r) + ">" + r.DestinationIP);
  }
  return out;
}

// One rule gives three texts. The binding key drops "/32" and leaves out the destination, while
// the id and name keep both. All three trim blanks and lower the protocol, so " UDP " becomes
// "udp".
TEST(NATLiveRulesTest, KeysIdsAndNames) {
  struct Case {
    domain::LiveNATRule wire;
    std::string key, id, name;
  } cases[] = {
      {wire("tcp", "203.0.113.5/32", 443, "10.8.0.21", 443), "tcp|203.0.113.5|443",
       "nat_live|tcp|203.0.113.5/32|443|10.8.0.21|443", "tcp 203.0.113.5/32:443 -> 10.8.0.21:443"},
      {wire(" UDP ", " 203.0.113.5 ", 5060, " 10.8.0.30 ", 0), "udp|203.0.113.5|5060",
       "nat_live|udp|203.0.113.5|5060|10.8.0.30|0", "udp 203.0.113.5:5060 -> 10.8.0.30:0"},
      {wire("", "", 0, "", 0), "||0", "nat_live|||0||0", " :0 -> :0"},
  };
  for (const Case& c : cases) {
    // The address comes first in the call, but the protocol comes first in the key. Address and
    // protocol are both strings, so swapping them would still compile.
    EXPECT_EQ(natRuleBindingKey(c.wire.ExternalIP, c.wire.ExternalPort, c.wire.Protocol), c.key);
    EXPECT_EQ(syntheticLiveRuleID(c.wire), c.id);
    EXPECT_EQ(syntheticLiveRuleName(c.wire), c.name);
  }
  // A single-address prefix keys as the bare address (the save tool adds "/32" to a rule loaded
  // without it); any other text is compared as it stands.
  struct Same {
    std::string a, b;
    bool same;
  } pairs[] = {
      {"203.0.113.5", "203.0.113.5/32", true},  {"2001:db8::1", "2001:db8::1/128", true},
      {"203.0.113.0/24", "203.0.113.0", false}, {"203.0.113.5/32", "203.0.113.6/32", false},
      {"2001:db8::1/64", "2001:db8::1", false}, {"host.example/32", "host.example", false},
  };
  for (const Same& p : pairs) {
    // Only equality is checked, not the key text. A prefix is dropped just when it covers one
    // address: /32 for IPv4, /128 for IPv6. "2001:db8::1/64" is a network and "host.example/32" is
    // no address, so both stay distinct.
    EXPECT_EQ(natRuleBindingKey(p.a, 443, "tcp") == natRuleBindingKey(p.b, 443, "tcp"), p.same)
        << p.a << " vs " << p.b;
  }

  // The id is built from trimmed values although the record keeps the addresses with their blanks,
  // so an id cannot be rebuilt by joining the record's fields. The protocol is normalised in both.
  domain::NATRule r = liveRuleRecord(wire(" TCP", " 1.2.3.4 ", 80, " 10.0.0.9 ", 8080), kNow, "n1");
  EXPECT_EQ(r.ID, "nat_live|tcp|1.2.3.4|80|10.0.0.9|8080");
  EXPECT_EQ(r.NodeID, "n1");
  EXPECT_EQ(r.Protocol, "tcp");
  EXPECT_EQ(r.ExternalIP, " 1.2.3.4 ");  // carried as reported
  EXPECT_EQ(r.DestinationIP, " 10.0.0.9 ");
  EXPECT_EQ(r.Purpose, "live");
  EXPECT_EQ(r.Comment, "live iptables rule");
  EXPECT_EQ(r.LifecycleStatus, "active");
  EXPECT_EQ(r.VerificationStatus, "applied");
  EXPECT_EQ(r.SortOrder, 80);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.CreatedAt, kNow);
  // A live record replaces nothing, so it must not look like an edited rule; the merge treats an
  // original binding as a live rule to remove.
  EXPECT_FALSE(hasOriginalBinding(r));
}

TEST(NATLiveRulesTest, SortOrder) {
  auto rule = [](std::string id, std::int64_t sort, std::int64_t port, std::string ip) {
    domain::NATRule r;
    r.ID = std::move(id);
    r.SortOrder = sort;
    r.ExternalPort = port;
    r.ExternalIP = std::move(ip);
    return r;
  };
  std::vector<domain::NATRule> rules = {
      rule("f", 443, 443, "b"), rule("e", 443, 443, "a"), rule("d", 443, 80, "z"),
      rule("c", 80, 9000, "z"), rule("a", 443, 443, "b"), rule("b", 443, 443, "a"),
  };
  // Keys in order: sort order, external port, external address, id. "c" leads with sort order 80
  // despite port 9000, "d" follows with port 80, then address "a" gives b, e and address "b" gives
  // a, f. The input has both ties reversed, so the id must decide them.
  sortNATRules(rules);
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "b", "e", "a", "f"}));
}

TEST(NATLiveRulesTest, MergesStoredPatchesIntoTheLiveRules) {
  const auto l80 = live("1.1.1.1", 80, "10.0.0.1");
  const auto l81 = live("1.1.1.1", 81, "10.0.0.2");
  // The destination is part of the synthetic id, so this rule and l81 have different ids under one
  // binding key. The merge must therefore match on the key, not on the id.
  const auto l81b = live("1.1.1.1", 81, "10.0.0.3");  // same binding as l81, other destination
  struct Case {
    const char* name;
    std::vector<domain::NATRule> live, stored;
    std::vector<std::string> want;
  } cases[] = {
      {"no patches: the live rules, sorted", {l81, l80}, {}, summary({l80, l81})},
      {"two live rules with one binding: the later one stays", {l81, l81b}, {}, summary({l81b})},
      {"a new binding is added",
       {l80},
       {storedRule("p", "1.1.1.1", 82, "10.0.0.9")},
       summary({l80, storedRule("p", "1.1.1.1", 82, "10.0.0.9")})},
      {"a patch with a live binding replaces that live rule",
       {l80, l81},
       {storedRule("p", "1.1.1.1", 80, "10.0.0.9")},
       summary({storedRule("p", "1.1.1.1", 80, "10.0.0.9"), l81})},
      {"an edited live rule (original binding kept) replaces it under its new port",
       {l80, l81},
       {original(storedRule("p", "1.1.1.1", 90, "10.0.0.1"), "1.1.1.1", 80)},
       summary({l81, original(storedRule("p", "1.1.1.1", 90, "10.0.0.1"), "1.1.1.1", 80)})},
      {"the new binding of an edited rule also replaces a third live rule",
       {l80, l81},
       {original(storedRule("p", "1.1.1.1", 81, "10.0.0.1"), "1.1.1.1", 80)},
       summary({original(storedRule("p", "1.1.1.1", 81, "10.0.0.1"), "1.1.1.1", 80)})},
      {"an archived patch removes the live rule it started from and adds nothing",
       {l80, l81},
       {[] {
         // Binding and original binding are both port 80, so l80 goes and l81 has to survive. The
         // helper only makes active, enabled rules, hence the edits in place.
         auto p = original(storedRule("p", "1.1.1.1", 80, "10.0.0.1"), "1.1.1.1", 80);
         p.LifecycleStatus = "archived";
         p.Enabled = false;
         return p;
       }()},
       summary({l81})},
      {"a disabled patch removes the live rule with its binding",
       {l80, l81},
       {[] {
         // Its destination differs from that of l81, which shows that the binding alone selects
         // the live rule to remove.
         auto p = storedRule("p", "1.1.1.1", 81, "10.0.0.1");
         p.Enabled = false;
         return p;
       }()},
       summary({l80})},
      {"applied and drifted records have no effect with live rules",
       {l80},
       {storedRule("a", "1.1.1.1", 80, "10.0.0.7", "applied"),
        storedRule("d", "1.1.1.1", 85, "x", "drift")},
       summary({l80})},
      {"the verification status is compared trimmed",
       {l80},
       {storedRule("p", "1.1.1.1", 80, "10.0.0.7", " pending_apply ")},
       summary({storedRule("p", "1.1.1.1", 80, "10.0.0.7")})},
      // The mend of a moved forward: an API-made rule, applied on port 80 and then moved to 90,
      // keeps 80 as the binding it replaces, so the live forward on 80 goes.
      {"a moved rule that keeps its replaced binding leaves one forward",
       {l80},
       {original(storedRule("nat_patch_1", "1.1.1.1", 90, "10.0.0.1"), "1.1.1.1", 80)},
       summary({original(storedRule("nat_patch_1", "1.1.1.1", 90, "10.0.0.1"), "1.1.1.1", 80)})},
      {"without it, the old forward stays beside the new one",
       {l80},
       {storedRule("nat_patch_1", "1.1.1.1", 90, "10.0.0.1")},
       summary({l80, storedRule("nat_patch_1", "1.1.1.1", 90, "10.0.0.1")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Live rules come first here, while mergeStoredAndLiveRules takes the stored ones first. Both
    // parameters are lists of the same type, so a swap would compile.
    EXPECT_EQ(summary(mergeLiveRulesWithStoredPatches(c.live, c.stored)), c.want);
  }
}

// Which binding a command's result keeps as the one it replaces.
TEST(NATLiveRulesTest, KeepsTheBindingAChangeReplaces) {
  // Changes the external port only; any original binding travels along in the copy, as the cases
  // with a patch need.
  auto moved = [](domain::NATRule r, std::int64_t port) {
    r.ExternalPort = port;
    return r;
  };
  const auto applied = storedRule("r", "1.1.1.1", 80, "10.0.0.1", "applied");
  const auto pending = storedRule("r", "1.1.1.1", 80, "10.0.0.1");
  const auto drift = storedRule("r", "1.1.1.1", 80, "10.0.0.1", "drift");
  // Original port 70, current port 81, already applied: the host now holds 81, so a further change
  // must keep 81. The pending twin below has not reached the host, so 70 stays the binding to
  // replace.
  const auto applied_patch =
      original(storedRule("r", "1.1.1.1", 81, "10.0.0.1", "applied"), "1.1.1.1", 70);
  const auto pending_patch = original(storedRule("r", "1.1.1.1", 81, "10.0.0.1"), "1.1.1.1", 70);
  struct Case {
    const char* name;
    domain::NATRule before, after;
    // before_live is the answer to the live lookup, handed in by the case; needs_check says
    // whether that lookup is expected to be needed at all. An applied status settles the matter
    // without it.
    bool before_live, needs_check;
    std::int64_t want_original_port;  // 0: none
  } cases[] = {
      {"applied, moved: its binding is kept", applied, moved(applied, 90), false, false, 80},
      {"applied, not moved: nothing to keep", applied, applied, false, false, 0},
      {"pending, moved while its binding is live", pending, moved(pending, 90), true, true, 80},
      {"pending, moved, binding not live", pending, moved(pending, 90), false, true, 0},
      {"drifted, moved while live", drift, moved(drift, 90), true, true, 80},
      {"applied patch, moved again: the applied binding replaces the original", applied_patch,
       moved(applied_patch, 82), false, false, 81},
      {"applied patch, disabled in place: its binding is what the host holds", applied_patch,
       applied_patch, false, false, 81},
      {"pending patch keeps the live rule it started from", pending_patch, moved(pending_patch, 82),
       true, false, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changed rule is the first argument and the earlier one the second, as in
    // keepReplacedBinding.
    EXPECT_EQ(needsLiveCheck(c.after, c.before), c.needs_check);
    domain::NATRule got = c.after;
    // Writes the kept binding into its first argument, so each case works on a copy and c.after
    // stays available for the comparison below.
    keepReplacedBinding(got, c.before, c.before_live);
    EXPECT_EQ(got.OriginalExternalPort, c.want_original_port);
    // Keeping the old binding must not undo the move: the new external port has to come through
    // unchanged.
    EXPECT_EQ(got.ExternalPort, c.after.ExternalPort);
    if (c.want_original_port != 0) {
      EXPECT_EQ(got.OriginalExternalIP, "1.1.1.1");
      EXPECT_EQ(got.OriginalProtocol, "tcp");
    }
  }
}

TEST(NATLiveRulesTest, JoinsStoredAndLiveRulesForTheList) {
  auto live80 = live("1.1.1.1", 80, "10.0.0.1");
  live80.NodeID = "sstp_live";
  auto live80v4 = live("1.1.1.1/32", 80, "10.0.0.1");
  const auto live_other = live("1.1.1.1", 99, "10.0.0.5");
  domain::NATRule stored = storedRule("nat_patch_1", "1.1.1.1", 80, "10.9.9.9");
  // Disabled, pending and with another destination and node, so each value expected from the live
  // rule differs from the stored one and cannot pass by accident.
  stored.Enabled = false;
  stored.NodeID = "sstp_stored";
  stored.Name = "";
  stored.Purpose = "rtsp";
  stored.Comment = "kept";
  domain::NATRule alone = storedRule("nat_patch_2", "1.1.1.1", 81, "10.0.0.2");

  auto joined = mergeStoredAndLiveRules({stored, alone}, {live80, live_other});
  // Four inputs give three rows, since stored and live80 share a binding. The rows come in port
  // order: 80, 81, 99. The assertion stops the test before the indexing below could run past the
  // end.
  ASSERT_EQ(joined.size(), 3u);
  const domain::NATRule& one = joined[0];
  EXPECT_EQ(one.ID, "nat_patch_1");  // the stored identity with the live values
  EXPECT_EQ(one.DestinationIP, "10.0.0.1");
  EXPECT_EQ(one.NodeID, "sstp_live");
  EXPECT_TRUE(one.Enabled);
  EXPECT_EQ(one.VerificationStatus, "applied");
  EXPECT_EQ(one.LifecycleStatus, "active");
  EXPECT_EQ(one.Name, "tcp 1.1.1.1:80 -> 10.0.0.1:80");  // the stored name was blank
  EXPECT_EQ(one.Purpose, "rtsp");
  EXPECT_EQ(one.Comment, "kept");
  EXPECT_EQ(joined[1].ID, "nat_patch_2");
  EXPECT_EQ(joined[2].ID, live_other.ID);

  // A live node left blank keeps the stored one. The save tool's "/32" form of the stored
  // address is the same binding: the stored identity joins it.
  live80v4.NodeID = " ";
  joined = mergeStoredAndLiveRules({stored}, {live80v4});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].ID, "nat_patch_1");
  EXPECT_EQ(joined[0].NodeID, "sstp_stored");
}

}  // namespace
}  // namespace usecase::nat
