// list-nodes reads the host in a few tool runs: the batched reads (`systemctl show` over many
// units, one `ip route show`) against the per-unit questions on the same host, unit by unit;
// the chunking of the unit names; the fall back to the per-unit questions when a batched read
// fails; and the table reading against the real ip in a namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/system/fault_runner.h"
#include "agent/system/host_fixture.h"
#include "agent/system/node_executor.h"
#include "agent/system/node_identifiers.h"
#include "base/log.h"
#include "base/strings.h"

namespace agent {
namespace {

using namespace protocol;
namespace fs = std::filesystem;
using Unit = testsupport::HostDoubles::Unit;

// A record as one line, so that two listings compare unit by unit with a readable difference.
std::string text(const ManagedNode& n) {
  // The route fields come last on purpose: TheTableReadsAsTheRealIpAnswers compares only the end
  // of this line, e.g. "ppp=ppp3 present=true". A field added behind them would break that test.
  return n.node_id + " unit=" + n.unit_name + " host=" + n.host + " user=" + n.username +
         " password=" + n.password + " port=" + std::to_string(n.sstp_port) +
         " state=" + n.systemd_state + " policy=" + n.startup_policy +
         " subnet=" + n.remote_subnet + " gateway=" + n.remote_gateway + " ppp=" + n.ppp_interface +
         " present=" + (n.route_present_actual ? "true" : "false");
}

// A failed listing and one without a list both come out as an empty vector, so two of them would
// compare equal. The tests assert success on each result before they compare.
std::vector<std::string> texts(const base::Result<SystemNodeExecutor::List<ManagedNode>>& list) {
  std::vector<std::string> out;
  if (!list || !list->has_value()) return out;
  for (const ManagedNode& n : **list) out.push_back(text(n));
  return out;
}

// An empty subnet leaves out the route line, and the gateway is then ignored. The ExecStart line
// is the same for every unit, which is why the expected records share host vpn.example, user u,
// password p and, with no port behind the host, 443.
std::string unitFile(const std::string& subnet, const std::string& gateway) {
  std::string unit =
      "[Unit]\nDescription=tunnel\n[Service]\n"
      "ExecStart=/usr/sbin/sstpc --user u --password p --tls-ext vpn.example noauth\n";
  if (!subnet.empty()) {
    unit += "ExecStartPost=/usr/sbin/ip route add " + subnet + " via " + gateway + "\n";
  }
  return unit + "[Install]\nWantedBy=multi-user.target\n";
}

// The batched reads of a listing: every `systemctl show` and the `ip route show` of the table.
bool isBatchedRead(const std::string& name, const std::vector<std::string>& args) {
  if (name == "systemctl") return !args.empty() && args[0] == "show";
  return name == "ip" && args == std::vector<std::string>{"route", "show"};
}

// Counts by prefix, so a blank at the end of the head matters: "ip " counts the runs of ip alone
// and not those of a tool whose name merely begins that way.
size_t countOf(const std::vector<std::string>& calls, std::string_view head) {
  return static_cast<size_t>(std::count_if(
      calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(head); }));
}

// Each test writes unit files under dir_, tells the doubles what systemctl and ip shall answer,
// and lists through a recorder. What the listing says and which tools it started are then checked
// apart from each other.
class NodeListingTest : public HostFixture {
 protected:
  // Tools run on this host, not in the namespace: the ip double stands in for the real ip.
  void SetUp() override {
    HostFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before going on with a half-built fixture.
    if (HasFatalFailure()) return;
    calls_ = std::make_shared<testsupport::RecordingRunner>(std::make_shared<ExecRunner>());
  }

  // The logger appends to log_ through this, so an executor built from this config must not log
  // after the fixture is gone. Lines pile up over several listings until a test clears log_.
  SystemExecutorConfig LoggingConfig() {
    SystemExecutorConfig cfg = Config();
    cfg.Logger =
        std::make_shared<base::Logger>([this](std::string_view line) { log_.emplace_back(line); });
    return cfg;
  }

  // The listing the per-unit questions give: every batched read fails before it runs.
  base::Result<SystemNodeExecutor::List<ManagedNode>> ListUnitByUnit(
      const std::shared_ptr<CommandRunner>& inner) {
    // The fault sits outside the recorder, so a batched read it replaces never reaches calls_;
    // what gets recorded is the per-unit questions alone. The -1 keeps the fault on for both kinds
    // of batched read, not just the first.
    auto failing = std::make_shared<FaultRunner>(inner, isBatchedRead,
                                                 FaultRunner::When::kInsteadOfRunning, -1);
    // Config() and not LoggingConfig(): this listing falls back by design, and its warning must
    // not land in log_, which the first test expects to be empty after both listings have run.
    return SystemNodeExecutor(Config(), failing).ListNodes(ctx_);
  }

  std::shared_ptr<testsupport::RecordingRunner> calls_;
  std::vector<std::string> log_;
};

// Every state a unit and its route can be in, read both ways on the same doubles.
TEST_F(NodeListingTest, BatchedReadsGiveWhatThePerUnitQuestionsGive) {
  struct Case {
    std::string unit;
    std::string active, file_state;  // file_state "": a unit systemd does not know
    std::string subnet;              // in the unit file; "state:" + subnet: in the route state
    std::string want_state, want_policy, want_ppp;
    bool want_present;
  };
  const std::vector<Case> cases = {
      {"sstpActive.service", "active", "enabled", "10.1.0.0/24", "active", "enabled", "ppp0", true},
      {"sstpFailed.service", "failed", "disabled", "10.2.0.0/24", "failed", "disabled", "", true},
      {"sstpActivating.service", "activating", "enabled", "10.3.0.0/24", "activating", "enabled",
       "", false},
      {"sstpInactive.service", "inactive", "disabled", "state:10.4.0.0/24", "inactive", "disabled",
       "ppp4", true},
      {"sstpUnknown.service", "", "", "", "inactive",
       "Failed to get unit file state for sstpUnknown.service: No such file or directory", "",
       false},
      {"sstpUnknownRouted.service", "", "", "10.6.0.0/24", "inactive",
       "Failed to get unit file state for sstpUnknownRouted.service: No such file or directory",
       "ppp6", true},
      {"sstpStatic.service", "deactivating", "static", "10.7.0.0/16", "deactivating", "static",
       "ppp7", true},
      {"sstpMasked.service", "inactive", "masked", "10.5.0.0/16", "inactive", "masked", "", true},
      {"sstpRuntime.service", "reloading", "enabled-runtime", "10.8.0.5/32", "reloading",
       "enabled-runtime", "", true},
      {"sstpSix.service", "active", "indirect", "fd00:1::/64", "active", "indirect", "", false},
  };
  // As iproute2 prints the main table: 10.7.0.0/16 has two next hops, 10.5.0.0/16 is a hole.
  doubles_->ServeRoutes(
      "default via 192.0.2.1 dev eth0 \n"
      "10.1.0.0/24 via 10.255.0.1 dev ppp0 \n"
      "10.2.0.0/24 via 192.0.2.1 dev eth0 \n"
      "10.4.0.0/24 via 10.255.4.1 dev ppp4 proto static metric 50 \n"
      "blackhole 10.5.0.0/16 \n"
      "10.6.0.0/24 dev ppp6 scope link \n"
      "10.7.0.0/16 \n"
      "\tnexthop via 10.255.7.1 dev ppp7 weight 1 \n"
      "\tnexthop via 192.0.2.1 dev eth0 weight 1 \n"
      "10.8.0.5 via 192.0.2.1 dev eth0 \n"
      "192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.10 \n");
  std::vector<Unit> served;
  for (const Case& c : cases) {
    // A unit without a file state is kept from the double while its unit file is still written
    // below: the listing finds the file, but systemctl does not know the name.
    if (!c.file_state.empty()) served.push_back({c.unit, c.active, c.file_state});
    std::string node_id = nodeIDFromUnitName(c.unit);
    if (c.subnet.starts_with("state:")) {
      Write(dir_ / "units" / c.unit, unitFile("", ""));
      Write(dir_ / "state" / (node_id + ".route"), c.subnet.substr(6) + "\n10.255.0.1\n");
    } else {
      Write(dir_ / "units" / c.unit, unitFile(c.subnet, "10.255.0.1"));
    }
  }
  doubles_->ServeUnits(served);

  auto batched = SystemNodeExecutor(LoggingConfig(), calls_).ListNodes(ctx_);
  ASSERT_TRUE(batched) << batched.error().Text();
  // The calls are copied before the clear, because the second listing records into the same runner
  // and its calls would mix with these.
  auto batched_calls = calls_->Calls();
  calls_->Clear();
  auto unit_by_unit = ListUnitByUnit(calls_);
  ASSERT_TRUE(unit_by_unit) << unit_by_unit.error().Text();

  EXPECT_EQ(texts(batched), texts(unit_by_unit));
  // The comparison above would also hold if both ways dropped the same unit, so the size is
  // checked against the cases.
  ASSERT_EQ((*batched)->size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // Looked up by name: the cases are not in name order, so an index into the listing would not
    // lead to the same unit.
    auto it = std::find_if((*batched)->begin(), (*batched)->end(),
                           [&](const ManagedNode& n) { return n.unit_name == c.unit; });
    ASSERT_NE(it, (*batched)->end());
    EXPECT_EQ(it->systemd_state, c.want_state);
    EXPECT_EQ(it->startup_policy, c.want_policy);
    EXPECT_EQ(it->ppp_interface, c.want_ppp);
    EXPECT_EQ(it->route_present_actual, c.want_present);
  }
  // One show and one table for the lot; only the IPv6 subnet, which the table of IPv4 routes
  // cannot answer for, is asked about on its own.
  EXPECT_EQ(countOf(batched_calls, "systemctl "), 1u);
  EXPECT_EQ(countOf(batched_calls, "systemctl show --property=Id,ActiveState,UnitFileState "), 1u);
  EXPECT_EQ(countOf(batched_calls, "ip "), 2u);
  EXPECT_EQ(countOf(batched_calls, "ip route show fd00:1::/64"), 1u);
  // A fall back writes a warning, so an empty log shows that both batched reads were accepted. The
  // message behind << is evaluated only when the check fails, when log_[0] exists.
  EXPECT_TRUE(log_.empty()) << log_[0];
  // The per-unit way asked each unit twice.
  EXPECT_EQ(countOf(calls_->Calls(), "systemctl is-active "), cases.size());
  EXPECT_EQ(countOf(calls_->Calls(), "systemctl is-enabled "), cases.size());
}

TEST_F(NodeListingTest, UnitNamesGoToSystemctlInChunksOfTwoHundred) {
  struct Case {
    int units;
    size_t shows;
  } cases[] = {{1, 1}, {200, 1}, {201, 2}, {1000, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    fs::remove_all(dir_ / "units");
    std::vector<Unit> served;
    std::string table;
    for (int i = 0; i < c.units; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "sstpN%04d.service", i);
      std::string subnet =
          "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
      Write(dir_ / "units" / name, unitFile(subnet, "10.255.0.1"));
      served.push_back({name, i % 2 == 0 ? "active" : "failed", i % 3 == 0 ? "enabled" : "static"});
      if (i % 5 == 0) table += subnet + " via 10.255.0.1 dev ppp" + std::to_string(i) + " \n";
    }
    doubles_->ServeUnits(served);
    doubles_->ServeRoutes(table);
    calls_->Clear();

    auto list = SystemNodeExecutor(Config(), calls_).ListNodes(ctx_);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ((*list)->size(), static_cast<size_t>(c.units));
    for (int i = 0; i < c.units; ++i) {
      const ManagedNode& n = (**list)[static_cast<size_t>(i)];
      ASSERT_EQ(n.unit_name, served[static_cast<size_t>(i)].name);
      ASSERT_EQ(n.systemd_state, served[static_cast<size_t>(i)].active_state);
      ASSERT_EQ(n.startup_policy, served[static_cast<size_t>(i)].unit_file_state);
      ASSERT_EQ(n.route_present_actual, i % 5 == 0) << n.unit_name;
      ASSERT_EQ(n.ppp_interface, i % 5 == 0 ? "ppp" + std::to_string(i) : "") << n.unit_name;
    }

    // Every name once, at most 200 to a run; nothing else started.
    std::vector<std::string> asked;
    size_t shows = 0;
    for (const std::string& call : calls_->Calls("systemctl")) {
      std::vector<std::string> words = base::Fields(call);
      ASSERT_GE(words.size(), 4u) << call;
      EXPECT_EQ(words[1], "show");
      EXPECT_EQ(words[2], "--property=Id,ActiveState,UnitFileState");
      EXPECT_LE(words.size() - 3, 200u);
      asked.insert(asked.end(), words.begin() + 3, words.end());
      ++shows;
    }
    std::vector<std::string> names;
    for (const Unit& u : served) names.push_back(u.name);
    // The runs go a few at once, so the order they were started in is free.
    std::sort(asked.begin(), asked.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(asked, names);
    EXPECT_EQ(shows, c.shows);
    EXPECT_EQ(calls_->Calls("ip"), std::vector<std::string>{"ip route show"});
    const size_t runs = calls_->Calls().size();
    EXPECT_EQ(runs, c.shows + 1);
    EXPECT_LE(runs, 3 + static_cast<size_t>(c.units) / 200);
  }
}

// A listing of some nodes gives each of them as the whole listing does, and puts only their
// units to systemctl: the tunnel watch asks for the nodes due for a check.
TEST_F(NodeListingTest, SomeNodesAreReadAsTheWholeListingReadsThem) {
  std::vector<Unit> served;
  std::string table;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sstpN%04d.service", i);
    const std::string subnet = "10.1." + std::to_string(i % 250) + ".0/24";
    Write(dir_ / "units" / name, unitFile(subnet, "10.255.0.1"));
    served.push_back({name, i % 2 == 0 ? "active" : "failed", "enabled"});
    if (i % 3 == 0) table += subnet + " dev ppp" + std::to_string(i) + " \n";
  }
  doubles_->ServeUnits(served);
  doubles_->ServeRoutes(table);
  auto whole = SystemNodeExecutor(Config(), calls_).ListNodes(ctx_);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_EQ((*whole)->size(), 300u);

  std::vector<std::string> wanted = {"sstp_n9999"};  // no such unit: left out
  std::vector<ManagedNode> expected;
  for (std::size_t i = 0; i < 300; i += 7) {
    wanted.push_back((**whole)[i].node_id);
    expected.push_back((**whole)[i]);
  }
  calls_->Clear();
  auto some = SystemNodeExecutor(Config(), calls_).ListNodes(ctx_, {.node_ids = wanted});
  ASSERT_TRUE(some) << some.error().Text();
  ASSERT_EQ((*some)->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(base::json::Encode((**some)[i]), base::json::Encode(expected[i]));
  }
  const std::vector<std::string> shows = calls_->Calls("systemctl");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(base::Fields(shows[0]).size(), 3 + expected.size()) << shows[0];
  EXPECT_EQ(calls_->Calls("ip"), std::vector<std::string>{"ip route show"});
}

TEST_F(NodeListingTest, AFailedBatchedReadFallsBackToThePerUnitQuestions) {
  const std::string show = "systemctl show --property=Id,ActiveState,UnitFileState";
  const std::vector<std::string> show_args = {"show", "--property=Id,ActiveState,UnitFileState",
                                              "sstpA.service", "sstpB.service"};
  struct Case {
    std::string name;
    // With a null match no FaultRunner is put in front, and the value of when has no effect; those
    // cases go wrong through answer instead.
    FaultRunner::Match match;  // the call that fails, or nothing
    FaultRunner::When when;
    std::string answer_call, answer;  // or a double's answer to a batched call
    // Two flags, because the reads fall back independently: a failed show leaves the route table
    // in use, and a failed table leaves the show in use.
    bool units_per_unit, routes_per_unit;
    std::string logged;
  };
  // The two cases with a canned show differ in what is wrong: one block for two units is a wrong
  // count, while the alias case has the right count but an Id nobody asked for. Both must be
  // refused, or a state could be given to the wrong unit.
  const std::vector<Case> cases = {
      {"systemctl cannot start", CallOf("systemctl", show_args),
       FaultRunner::When::kInsteadOfRunning, "", "", true, false,
       "err=\"systemctl show: start systemctl: injected failure\""},
      {"systemctl show exits non-zero", CallOf("systemctl", show_args),
       FaultRunner::When::kAfterRunning, "", "", true, false,
       "err=\"systemctl show: exit status 1\""},
      {"systemctl show prints nothing", CallOf("systemctl", show_args),
       FaultRunner::When::kSucceedSilently, "", "", true, false,
       "err=\"systemctl show: not one block for each unit asked\""},
      {"one block for two units", nullptr, FaultRunner::When::kInsteadOfRunning,
       show + " sstpA.service sstpB.service",
       "Id=sstpA.service\nActiveState=active\nUnitFileState=enabled", true, false,
       "not one block for each unit asked"},
      {"a block of another unit (an alias)", nullptr, FaultRunner::When::kInsteadOfRunning,
       show + " sstpA.service sstpB.service",
       "Id=sstpA.service\nActiveState=active\nUnitFileState=enabled\n\n"
       "Id=sstpOther.service\nActiveState=failed\nUnitFileState=disabled",
       true, false, "not one block for each unit asked"},
      {"ip route show exits non-zero", CallOf("ip", {"route", "show"}),
       FaultRunner::When::kAfterRunning, "", "", false, true,
       "err=\"ip route show: exit status 1\""},
      {"a route ip prints in a way not read", nullptr, FaultRunner::When::kInsteadOfRunning,
       "ip route show", "10.1.0.0/24 via 10.255.0.1 dev ppp0\nsomething 10.2.0.0/24 dev eth0",
       false, true, "err=\"ip route show: a route without a readable destination\""},
      {"both fail",
       [](const std::string& n, const std::vector<std::string>& a) { return isBatchedRead(n, a); },
       FaultRunner::When::kAfterRunning, "", "", true, true,
       "err=\"systemctl show: exit status 1; ip route show: exit status 1\""},
  };
  Write(dir_ / "units" / "sstpA.service", unitFile("10.1.0.0/24", "10.255.0.1"));
  Write(dir_ / "units" / "sstpB.service", unitFile("10.2.0.0/24", "10.255.0.1"));
  // One expected listing for all the cases: whichever read fails, the result must not change. The
  // route of sstpB leaves through eth0, so it is present with an empty interface.
  const std::vector<std::string> want = {
      "sstp_a unit=sstpA.service host=vpn.example user=u password=p port=443 state=active "
      "policy=enabled subnet=10.1.0.0/24 gateway=10.255.0.1 ppp=ppp0 present=true",
      "sstp_b unit=sstpB.service host=vpn.example user=u password=p port=443 state=failed "
      "policy=disabled subnet=10.2.0.0/24 gateway=10.255.0.1 ppp= present=true"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new doubles in a directory of its own, so that an answer canned for one case
    // cannot reach the next.
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / ("d-" + c.name)).string());
    doubles_->InstallInProcess();
    doubles_->ServeUnits(
        {{"sstpA.service", "active", "enabled"}, {"sstpB.service", "failed", "disabled"}});
    doubles_->ServeRoutes(
        "10.1.0.0/24 via 10.255.0.1 dev ppp0 \n10.2.0.0/24 via 192.0.2.1 dev eth0 \n");
    // Replaces the answer to that one batched call only; the per-unit questions are still answered
    // from the units and routes served above.
    if (!c.answer_call.empty()) doubles_->Answer(c.answer_call, c.answer);
    std::shared_ptr<CommandRunner> runner = calls_;
    // The recorder stays inside the fault, so the per-unit questions, which no match covers, pass
    // through and are counted.
    if (c.match) runner = std::make_shared<FaultRunner>(calls_, c.match, c.when, -1);
    calls_->Clear();
    log_.clear();

    auto list = SystemNodeExecutor(LoggingConfig(), runner).ListNodes(ctx_);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(texts(list), want);
    auto calls = calls_->Calls();
    EXPECT_EQ(countOf(calls, "systemctl is-active "), c.units_per_unit ? 2u : 0u);
    EXPECT_EQ(countOf(calls, "systemctl is-enabled "), c.units_per_unit ? 2u : 0u);
    // The "10." in the head leaves out the plain table read, "ip route show", which may have been
    // recorded as well.
    EXPECT_EQ(countOf(calls, "ip route show 10."), c.routes_per_unit ? 2u : 0u);
    // Also when both reads fail: the two causes are then joined by "; " in a single line.
    ASSERT_EQ(log_.size(), 1u);  // once per listing
    EXPECT_NE(log_[0].find("level=WARN msg=\"list-nodes reads the host unit by unit\" units=2"),
              std::string::npos)
        << log_[0];
    EXPECT_NE(log_[0].find(c.logged), std::string::npos) << log_[0];
  }
}

// The table as the real ip prints it, read against the real ip asked subnet by subnet.
TEST_F(NodeListingTest, TheTableReadsAsTheRealIpAnswers) {
  // Has to stand before the first use of ns, which the tests below dereference without a check.
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(ns->AddVethPair("ppp3", "ppp3peer"));
  ASSERT_TRUE(ns->AddVethPair("eth9", "eth9peer"));
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "10.8.0.2/30", "dev", "ppp3"},
           {"ip", "addr", "add", "10.9.0.2/30", "dev", "eth9"},
           {"ip", "route", "add", "10.8.1.0/24", "via", "10.8.0.1", "dev", "ppp3"},
           {"ip", "route", "add", "10.9.1.0/24", "via", "10.9.0.1", "dev", "eth9"},
           {"ip", "route", "add", "10.9.1.0/24", "via", "10.8.0.1", "dev", "ppp3", "metric", "50"},
           {"ip", "route", "add", "blackhole", "10.5.0.0/16"},
           {"ip", "route", "add", "10.7.0.0/16", "nexthop", "via", "10.9.0.1", "dev", "eth9",
            "nexthop", "via", "10.8.0.1", "dev", "ppp3"},
           {"ip", "route", "add", "10.4.4.4", "via", "10.8.0.1"},
           {"ip", "route", "add", "default", "via", "10.9.0.1"},
           {"ip", "route", "add", "10.3.0.0/16", "via", "10.8.0.1", "table", "100"},
       }) {
    ASSERT_TRUE(ns->Exec(cmd)) << cmd[3];
  }
  const std::vector<std::string> subnets = {
      "10.8.1.0/24", "10.9.1.0/24", "10.9.1.77/24", "10.5.0.0/16", "10.7.0.0/16",
      "10.4.4.4/32", "0.0.0.0/0",   "10.3.0.0/16",  "10.8.0.0/30", "10.6.0.0/24",
      "10.8.1.0",    "fd00::/64",   "10.8.1.0/33",  "10.08.1.0/24"};
  std::vector<Unit> served;
  for (size_t i = 0; i < subnets.size(); ++i) {
    // One letter per subnet, sstpRa to sstpRn, so the listing keeps the order of subnets. The
    // expected ip calls below are in that order too.
    std::string unit = "sstpR" + std::string(1, static_cast<char>('a' + i)) + ".service";
    // No route in the namespace uses this gateway, so a route counts as present by its destination
    // alone.
    Write(dir_ / "units" / unit, unitFile(subnets[i], "10.255.0.1"));
    served.push_back({unit, "active", "enabled"});
  }
  doubles_->ServeUnits(served);

  // Leaves out whatever ran during the setup, since the ip calls are compared as an exact list.
  runner_->Clear();
  auto batched = SystemNodeExecutor(Config(), runner_).ListNodes(ctx_);
  ASSERT_TRUE(batched) << batched.error().Text();
  // Only the subnets that are not IPv4 prefixes as written are asked about on their own.
  EXPECT_EQ(runner_->Calls("ip"),
            (std::vector<std::string>{"ip route show", "ip route show 10.8.1.0",
                                      "ip route show fd00::/64", "ip route show 10.8.1.0/33",
                                      "ip route show 10.08.1.0/24"}));
  auto unit_by_unit = ListUnitByUnit(runner_);
  ASSERT_TRUE(unit_by_unit) << unit_by_unit.error().Text();
  EXPECT_EQ(texts(batched), texts(unit_by_unit));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"10.8.1.0/24", "ppp=ppp3 present=true"}, {"10.9.1.0/24", "ppp= present=true"},
      {"10.9.1.77/24", "ppp= present=true"},    {"10.5.0.0/16", "ppp= present=true"},
      {"10.7.0.0/16", "ppp= present=true"},     {"10.4.4.4/32", "ppp=ppp3 present=true"},
      {"0.0.0.0/0", "ppp= present=true"},       {"10.3.0.0/16", "ppp= present=false"},
      {"10.8.0.0/30", "ppp=ppp3 present=true"}, {"10.6.0.0/24", "ppp= present=false"}};
  for (const auto& w : want) {
    auto it = std::find_if((*batched)->begin(), (*batched)->end(),
                           [&](const ManagedNode& n) { return n.remote_subnet == w.first; });
    ASSERT_NE(it, (*batched)->end()) << w.first;
    EXPECT_TRUE(text(*it).ends_with(w.second)) << text(*it);
  }
}

}  // namespace
}  // namespace agent
