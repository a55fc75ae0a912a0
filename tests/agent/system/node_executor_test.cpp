// The host-acting node family against doubles of systemctl and journalctl (and the real `ip`
// inside a namespace of the test's own): files written byte for byte, the systemctl sequences,
// the inventory, status, logs and control.
#include "agent/system/node_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/system/host_fixture.h"

namespace agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Several tests depend on the exact contents. The listing test reads the host, port, user and
// subnet back out of these lines, the subnet from the "ip route add" line, and the merge test
// relies on --user standing before --password here.
constexpr std::string_view kRender =
    "[Unit]\n"
    "Description=Office\n"
    "[Service]\n"
    "ExecStart=/usr/sbin/sstpc --user alice --password s3cret --tls-ext vpn.example:8443 noauth\n"
    "ExecStartPost=/usr/bin/sleep 5\n"
    "ExecStartPost=/usr/sbin/ip route add 10.1.0.0/24 via 10.1.0.1\n"
    "[Install]\n"
    "WantedBy=multi-user.target";  // no final newline: written as received

bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// Runs the executor in directories under dir_, with its tools replaced by doubles that record each
// call. A test sets the answers for command lines, calls the executor, then compares the files
// left behind and the recorded calls. An answer set for a bare tool name such as "journalctl" also
// serves longer command lines that begin with it.
class NodeExecutorTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the executor would be built on a half-prepared fixture.
    if (HasFatalFailure()) return;
    nodes_ = std::make_unique<SystemNodeExecutor>(Config(), runner_);
  }

  // Gives a complete, valid request that a test can copy and spoil in one place. The unit file is
  // named after the unit, while the monitor and route files are named after the id, so both names
  // matter to the paths checked later.
  CreateNodePayload Create(std::string id = "sstp_office",
                           std::string unit = "sstpOffice.service") {
    return CreateNodePayload{.node_id = std::move(id),
                             .unit_name = std::move(unit),
                             .unit_render = std::string(kRender),
                             .route = {"10.1.0.0/24", "10.1.0.1"},
                             .monitor_config_render = "check=ping\n"};
  }
  // Keeps just the systemctl calls, in order, so that journalctl calls made in between do not
  // disturb a comparison of the whole sequence.
  std::vector<std::string> Systemctl() const { return doubles_->CallLines("systemctl"); }

  std::unique_ptr<SystemNodeExecutor> nodes_;
};

TEST_F(NodeExecutorTest, CreateWritesTheFilesAndStartsTheUnit) {
  // The printed state becomes systemd_state, and the ten journal lines asked for are split at line
  // breaks into journal_excerpt.
  doubles_->Answer("systemctl is-active sstpOffice.service", "active");
  doubles_->Answer("journalctl -u sstpOffice.service -n 10 --no-pager", "line one\nline two");
  auto r = nodes_->CreateNode(ctx_, Create());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->systemd_state, "active");
  EXPECT_EQ(r->journal_excerpt, (std::vector<std::string>{"line one", "line two"}));

  EXPECT_EQ(Read(dir_ / "units" / "sstpOffice.service"), kRender);
  // The unit carries the tunnel password on its ExecStart line, so a new one is readable by its
  // owner alone. The monitor and route files are created world-readable.
  EXPECT_EQ(Mode(dir_ / "units" / "sstpOffice.service"), 0600u);
  EXPECT_EQ(Read(dir_ / "monitor" / "sstp_office.conf"), "check=ping\n");
  EXPECT_EQ(Mode(dir_ / "monitor" / "sstp_office.conf"), 0644u);
  // The route state is two lines, subnet first and gateway second, each ended by a newline. Status
  // and listing read the subnet back from this file.
  EXPECT_EQ(Read(dir_ / "state" / "sstp_office.route"), "10.1.0.0/24\n10.1.0.1\n");
  EXPECT_EQ(Mode(dir_ / "state" / "sstp_office.route"), 0644u);
  // The order matters: systemd has to reload its unit files before it can enable the new one, and
  // the state is asked last so that it describes the unit after the start.
  EXPECT_EQ(Systemctl(), (std::vector<std::string>{"systemctl daemon-reload",
                                                   "systemctl enable --now sstpOffice.service",
                                                   "systemctl is-active sstpOffice.service"}));
  // Create looks the route up to report it but does not add it. Adding it is left to the
  // ExecStartPost line of the unit.
  EXPECT_EQ(runner_->Calls("ip"), (std::vector<std::string>{"ip route show 10.1.0.0/24"}));
  EXPECT_EQ(doubles_->CallLines("sstpc"), std::vector<std::string>{});  // units run it, not us
}

// A unit already on disk is merged with the render instead of being replaced. Description and the
// sstpc options come from the render, so bob becomes alice and --password and --tls-ext are added.
// The trailing word x stays instead of noauth, Nice=5 survives, and the ExecStartPost lines and
// [Install] section of the render are not brought in.
TEST_F(NodeExecutorTest, CreateOverAHandMadeUnitMergesAndKeepsItsMode) {
  fs::path unit = dir_ / "units" / "sstpOffice.service";
  Write(unit,
        "[Unit]\nDescription=hand made\n[Service]\nExecStart=/usr/sbin/sstpc --user bob x\n"
        "Nice=5\n");
  ::chmod(unit.c_str(), 0640);
  CreateNodePayload p = Create();
  // With no route and no monitor text, the two side files behave differently, as the last checks
  // show.
  p.route = {"", ""};
  p.monitor_config_render = "";
  ASSERT_TRUE(nodes_->CreateNode(ctx_, p));
  EXPECT_EQ(
      Read(unit),
      "[Unit]\nDescription=Office\n[Service]\n"
      "ExecStart=/usr/sbin/sstpc --password s3cret --user alice --tls-ext vpn.example:8443 x\n"
      "Nice=5\n");
  // 0640 differs from the 0600 given to a new unit, so this tells a kept mode from one that was
  // set again.
  EXPECT_EQ(Mode(unit), 0640u);
  EXPECT_FALSE(fs::exists(dir_ / "monitor" / "sstp_office.conf"));  // empty render: no file
  // An empty route still writes its file: two empty values, each with its newline.
  EXPECT_EQ(Read(dir_ / "state" / "sstp_office.route"), "\n\n");
}

// Each case goes through both create and update, which must refuse it with the same text. The
// fields are checked in the order id, unit name, render, route: the first case also has an empty
// render, yet the id is what gets reported. A render of blanks and newlines counts as empty.
TEST_F(NodeExecutorTest, BadInputIsRefusedBeforeAnyFileIsTouched) {
  struct Case {
    const char* name;
    CreateNodePayload payload;
    const char* error;
  } cases[] = {
      {"id with a slash",
       {.node_id = "sstp_a/../b", .unit_name = "sstpA.service"},
       "invalid node_id"},
      {"unit without .service", {.node_id = "sstp_a", .unit_name = "sstpA"}, "invalid unit_name"},
      {"unit climbing out",
       {.node_id = "sstp_a", .unit_name = "sstp/../../x.service"},
       "invalid unit_name"},
      {"empty render",
       {.node_id = "sstp_a", .unit_name = "sstpA.service", .unit_render = " \n"},
       "unit_render is required"},
      {"route with a line break",
       {.node_id = "sstp_a",
        .unit_name = "sstpA.service",
        .unit_render = "[Unit]",
        .route = {"10.1.0.0/24", "10.1.0.1\nExecStartPre=/bin/sh -c x"}},
       "invalid route remote_gateway"},
  };
  for (const auto& c : cases) {
    auto r = nodes_->CreateNode(ctx_, c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    // The previous names are valid and differ from the new ones, so an update that got past the
    // checks would go on to disable sstpOld.service and show up in the call count below.
    UpdateNodePayload u{.node_id = c.payload.node_id,
                        .unit_name = c.payload.unit_name,
                        .previous_node_id = "sstp_old",
                        .previous_unit_name = "sstpOld.service",
                        .unit_render = c.payload.unit_render,
                        .route = c.payload.route};
    auto updated = nodes_->UpdateNode(ctx_, u);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().Text(), c.error) << c.name;
  }
  // Not even the directories exist, which shows that they are created after the input has been
  // accepted.
  EXPECT_FALSE(fs::exists(dir_ / "units"));
  EXPECT_FALSE(fs::exists(dir_ / "state"));
  EXPECT_EQ(doubles_->Calls().size(), 0u);
}

// The names given as previous choose the sequence. Without a rename the unit is restarted and then
// enabled. A new unit name first disables the old unit. A new id alone skips the disable, since no
// previous unit is named, but still uses enable --now instead of restart.
TEST_F(NodeExecutorTest, UpdateSequences) {
  struct Case {
    const char* name;
    // An empty string means the request names no previous value. A previous id equal to the new
    // one, as in the second case, is not an id rename.
    std::string previous_id, previous_unit;
    std::vector<std::string> systemctl;
    bool old_files_gone;
  } cases[] = {
      {"same unit given as previous: no rename",
       "",
       "sstpOffice.service",
       {"systemctl daemon-reload", "systemctl restart sstpOffice.service",
        "systemctl enable sstpOffice.service", "systemctl is-active sstpOffice.service"},
       false},
      {"unit renamed",
       "sstp_office",
       "sstpOld.service",
       {"systemctl disable --now sstpOld.service", "systemctl daemon-reload",
        "systemctl enable --now sstpOffice.service", "systemctl is-active sstpOffice.service"},
       true},
      {"id renamed only",
       "sstp_old",
       "",
       {"systemctl daemon-reload", "systemctl enable --now sstpOffice.service",
        "systemctl is-active sstpOffice.service"},
       true},
  };
  for (const auto& c : cases) {
    // An sstpOffice.service left by the case before would turn the write into a merge, so each
    // case starts without one. The old files are written again because earlier cases delete some
    // of them.
    fs::remove_all(dir_ / "units");
    fs::remove_all(dir_ / "state");
    Write(dir_ / "units" / "sstpOld.service", "[Unit]\nDescription=old\n");
    Write(dir_ / "state" / "sstp_old.route", "10.9.0.0/24\n10.9.0.1\n");
    Write(dir_ / "monitor" / "sstp_old.conf", "old\n");
    // The call record grows until it is cleared, and the comparison below covers all of it.
    doubles_->ClearCalls();
    UpdateNodePayload p{.node_id = "sstp_office",
                        .unit_name = "sstpOffice.service",
                        .previous_node_id = c.previous_id,
                        .previous_unit_name = c.previous_unit,
                        .unit_render = std::string(kRender),
                        .route = {"10.1.0.0/24", "10.1.0.1"}};
    auto r = nodes_->UpdateNode(ctx_, p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(Systemctl(), c.systemctl) << c.name;
    EXPECT_EQ(Read(dir_ / "units" / "sstpOffice.service"), kRender) << c.name;
    EXPECT_EQ(Read(dir_ / "state" / "sstp_office.route"), "10.1.0.0/24\n10.1.0.1\n") << c.name;
    // A unit rename removes the old unit file, and an id rename removes the old route and monitor
    // files. Each is checked just where the case gives that name.
    if (c.previous_unit == "sstpOld.service") {
      EXPECT_FALSE(fs::exists(dir_ / "units" / "sstpOld.service")) << c.name;
    }
    if (c.previous_id == "sstp_old") {
      EXPECT_FALSE(fs::exists(dir_ / "state" / "sstp_old.route")) << c.name;
      EXPECT_FALSE(fs::exists(dir_ / "monitor" / "sstp_old.conf")) << c.name;
    }
  }
}

TEST_F(NodeExecutorTest, UnitRenameRemovesTheOldUnitBeforeTheNewOneIsWritten) {
  // A rename onto the same file name (only the id changes) writes the render without merging.
  Write(dir_ / "units" / "sstpOffice.service", "[Unit]\nDescription=x\nNice=5\n");
  // The unit name stays the same, but the changed id makes this a rename, so the existing file is
  // removed first. Had it been merged, Nice=5 would have survived and the comparison with kRender
  // would fail.
  UpdateNodePayload p{.node_id = "sstp_office",
                      .unit_name = "sstpOffice.service",
                      .previous_node_id = "sstp_old",
                      .previous_unit_name = "sstpOffice.service",
                      .unit_render = std::string(kRender)};
  ASSERT_TRUE(nodes_->UpdateNode(ctx_, p));
  EXPECT_EQ(Read(dir_ / "units" / "sstpOffice.service"), kRender);
  // The unit is stopped and disabled ahead of the reload and the enable, even though the same name
  // is started again afterwards.
  EXPECT_EQ(Systemctl()[0], "systemctl disable --now sstpOffice.service");

  // Previous names may be left out, but a given one must pass the same patterns as a new one. Here
  // a space spoils the unit name, and further down a capital letter spoils the id. The new names
  // are valid, so the error can come from the previous ones alone.
  auto bad = nodes_->UpdateNode(ctx_, UpdateNodePayload{.node_id = "sstp_office",
                                                        .unit_name = "sstpOffice.service",
                                                        .previous_unit_name = "sstp Old.service",
                                                        .unit_render = "[Unit]"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid previous_unit_name");
  bad = nodes_->UpdateNode(ctx_, UpdateNodePayload{.node_id = "sstp_office",
                                                   .unit_name = "sstpOffice.service",
                                                   .previous_node_id = "sstp_O",
                                                   .unit_render = "[Unit]"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid previous_node_id");
}

TEST_F(NodeExecutorTest, DeleteRemovesTheFilesAndAGoneNodeIsFine) {
  ASSERT_TRUE(nodes_->CreateNode(ctx_, Create()));
  // Drops the calls made by create, so that the sequence at the end holds the two deletes and
  // nothing else.
  doubles_->ClearCalls();
  // The second round finds no files and must still succeed with the same result, which lets a
  // caller repeat a delete whose outcome it did not learn.
  for (int round = 0; round < 2; ++round) {
    auto r =
        nodes_->DeleteNode(ctx_, {.node_id = "sstp_office", .unit_name = "sstpOffice.service"});
    ASSERT_TRUE(r) << r.error().Text();
    // The state is not asked for: no is-active call appears in the sequence below, so the executor
    // fills in this value itself.
    EXPECT_EQ(r->systemd_state, "inactive");
    EXPECT_FALSE(r->route_present_actual);
    EXPECT_EQ(r->journal_excerpt, std::vector<std::string>{"node deleted via system executor"});
    EXPECT_FALSE(fs::exists(dir_ / "units" / "sstpOffice.service"));
    EXPECT_FALSE(fs::exists(dir_ / "monitor" / "sstp_office.conf"));
    EXPECT_FALSE(fs::exists(dir_ / "state" / "sstp_office.route"));
  }
  // Both rounds make the same two calls. The disable and the reload do not depend on whether there
  // was a file to remove.
  EXPECT_EQ(Systemctl(),
            (std::vector<std::string>{
                "systemctl disable --now sstpOffice.service", "systemctl daemon-reload",
                "systemctl disable --now sstpOffice.service", "systemctl daemon-reload"}));
}

TEST_F(NodeExecutorTest, FailuresNameTheStep) {
  // The error is built from the command line and the exit status. The text the tool printed,
  // "Failed to enable", is not part of it.
  doubles_->Answer("systemctl enable --now sstpOffice.service", "Failed to enable", 1);
  auto r = nodes_->CreateNode(ctx_, Create());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "systemctl enable --now sstpOffice.service: exit status 1");
  // Nothing is undone: the files stay for the next attempt to merge into.
  EXPECT_TRUE(fs::exists(dir_ / "units" / "sstpOffice.service"));

  // A regular file where a parent directory is needed makes creating the directory fail even for
  // root, which a missing permission would not do.
  Write(dir_ / "blocked", "x");
  SystemExecutorConfig cfg = Config();
  cfg.SystemdUnitsDir = (dir_ / "blocked" / "units").string();
  SystemNodeExecutor blocked(cfg, runner_);
  auto dir_failed = blocked.CreateNode(ctx_, Create());
  ASSERT_FALSE(dir_failed);
  // The system's own reason follows the colon, so just the part before it is compared.
  EXPECT_TRUE(dir_failed.error().Text().starts_with("create dir " + cfg.SystemdUnitsDir + ": "))
      << dir_failed.error().Text();
}

// Node units are picked by file name and their fields are read from the unit text. The result is
// in name order, sstpB before sstpOfficeMain, although the files are written the other way round.
TEST_F(NodeExecutorTest, ListNodesFromTheUnitsDirectory) {
  Write(dir_ / "units" / "sstpOfficeMain.service", kRender);
  // This unit gives no user, no port and no route, so it shows the defaults, and its route has to
  // come from the state file.
  Write(dir_ / "units" / "sstpB.service", "[Service]\nExecStart=/usr/sbin/sstpc --tls-ext h2 x\n");
  Write(dir_ / "state" / "sstp_b.route", "10.8.0.0/24\n10.8.0.1\n");
  Write(dir_ / "units" / "sstp.service", "");           // fails the unit name pattern
  Write(dir_ / "units" / "hostkeep.service", "");       // the agent's own unit
  Write(dir_ / "units" / "other.service", "");          // not a node unit
  Write(dir_ / "units" / "sstpNotes.service.bak", "");  // not a unit at all
  doubles_->Answer("systemctl is-active sstpOfficeMain.service", "active");
  // systemctl is-active exits with 3 for a unit that is not running but still prints the state.
  // The printed word counts, not the exit status.
  doubles_->Answer("systemctl is-active sstpB.service", "failed", 3);
  doubles_->Answer("systemctl is-enabled sstpOfficeMain.service", "enabled");
  doubles_->Answer("systemctl is-enabled sstpB.service", "", 1);  // unknown: left empty

  auto list = nodes_->ListNodes(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  // There are two layers here: the result says whether the listing worked, and the optional inside
  // it whether there is a list. That is why the elements are reached through two dereferences.
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  const ManagedNode& b = (**list)[0];
  const ManagedNode& office = (**list)[1];
  EXPECT_EQ(b.node_id, "sstp_b");
  EXPECT_EQ(b.systemd_state, "failed");
  EXPECT_EQ(b.startup_policy, "");
  EXPECT_EQ(b.host, "h2");
  // The user and the port on the next line are defaults, since the ExecStart line has no --user
  // and its --tls-ext value has no port.
  EXPECT_EQ(b.username, "admin");
  EXPECT_EQ(b.sstp_port, 443);
  EXPECT_EQ(b.remote_subnet, "10.8.0.0/24");  // from the route state file
  EXPECT_EQ(b.remote_gateway, "10.8.0.1");
  EXPECT_EQ(office.node_id, "sstp_office_main");
  EXPECT_EQ(office.unit_name, "sstpOfficeMain.service");
  EXPECT_EQ(office.systemd_state, "active");
  EXPECT_EQ(office.startup_policy, "enabled");
  EXPECT_EQ(office.host, "vpn.example");
  EXPECT_EQ(office.sstp_port, 8443);
  EXPECT_EQ(office.username, "alice");
  EXPECT_EQ(office.password, "s3cret");
  // There is no state file for this node, so the subnet was taken from the "ip route add" line in
  // its unit.
  EXPECT_EQ(office.remote_subnet, "10.1.0.0/24");
  // The routes come from one read of the table, looked up by the subnets found above.
  EXPECT_EQ(runner_->Calls("ip"), std::vector<std::string>{"ip route show"});

  // A missing units directory means that there are no nodes. It is not an error.
  fs::remove_all(dir_ / "units");
  auto empty = nodes_->ListNodes(ctx_);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());  // an empty list, not an absent one
  EXPECT_TRUE((*empty)->empty());
}

// A failed is-active that prints nothing leaves no state to report, so the whole listing fails.
// This is stricter than is-enabled, where the same answer just leaves startup_policy empty.
TEST_F(NodeExecutorTest, ListFailsWhenSystemctlGivesNoState) {
  Write(dir_ / "units" / "sstpA.service", "");
  doubles_->Answer("systemctl is-active sstpA.service", "", 1);
  auto list = nodes_->ListNodes(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "systemctl is-active sstpA.service: exit status 1");
}

TEST_F(NodeExecutorTest, RouteFromTheKernelTable) {
  REQUIRE_NAMESPACE();
  // A veth pair can stand for a tunnel, because the device is recognised by its name.
  ASSERT_TRUE(ns->AddVethPair("ppp3", "ppp3peer"));
  ASSERT_TRUE(ns->AddVethPair("eth9", "eth9peer"));
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "10.8.0.2/30", "dev", "ppp3"}));
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "10.9.0.2/30", "dev", "eth9"}));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "10.8.1.0/24", "via", "10.8.0.1", "dev", "ppp3"}));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "10.9.1.0/24", "via", "10.9.0.1", "dev", "eth9"}));
  struct Case {
    const char* subnet;
    bool present;
    const char* ppp;
  } cases[] = {
      {"10.8.1.0/24", true, "ppp3"}, {"10.9.1.0/24", true, ""}, {"10.7.1.0/24", false, ""}};
  for (const auto& c : cases) {
    // The subnet reaches the status call through this file. The gateway in it matches none of the
    // real ones, so a route is found by subnet alone.
    Write(dir_ / "state" / "sstp_a.route", std::string(c.subnet) + "\n10.0.0.1\n");
    auto r = nodes_->GetNodeStatus(ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->route_present_actual, c.present) << c.subnet;
    EXPECT_EQ(r->ppp_interface, c.ppp) << c.subnet;
  }
}

TEST_F(NodeExecutorTest, StatusReadsTheStateSystemdPrints) {
  doubles_->Answer("systemctl is-active sstpA.service", "inactive", 3);
  // With neither a unit file nor a state file there is no subnet to look up, and the route is
  // reported as absent.
  auto r = nodes_->GetNodeStatus(ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->systemd_state, "inactive");
  EXPECT_FALSE(r->route_present_actual);
  // The node check validates its names too. A dash is not allowed in an id.
  auto check = nodes_->RunNodeCheck(ctx_, {.node_id = "sstp_-a", .unit_name = "sstpA.service"});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "invalid node_id");
}

// Limits from 1 to 200 are passed on, and others become 50: 201 gives 50, not 200. The source is
// echoed back, with an empty one answered as "journal", but the lines come from journalctl in each
// case, even for "file".
TEST_F(NodeExecutorTest, LogLimitsAndSources) {
  struct Case {
    std::int64_t limit;
    const char* source;
    const char* lines_asked;
    const char* source_answered;
  } cases[] = {{500, "", "50", "journal"}, {200, "", "200", "journal"},
               {0, "", "50", "journal"},   {-3, "", "50", "journal"},
               {1, "file", "1", "file"},   {201, "journal", "50", "journal"}};
  doubles_->Answer("journalctl", "a\nb");
  for (const auto& c : cases) {
    doubles_->ClearCalls();
    auto r = nodes_->GetNodeLogs(
        ctx_,
        {.node_id = "sstp_a", .unit_name = "sstpA.service", .source = c.source, .limit = c.limit});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->source, c.source_answered);
    EXPECT_EQ(r->lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(doubles_->CallLines(),
              std::vector<std::string>{std::string("journalctl -u sstpA.service -n ") +
                                       c.lines_asked + " --no-pager"})
        << c.limit;
  }
  // No output must give no lines, not a single empty one.
  doubles_->Answer("journalctl", "");
  auto empty = nodes_->GetNodeLogs(ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lines, std::vector<std::string>{});  // an empty list, not an absent one
  doubles_->Answer("journalctl", "No journal files were found.", 1);
  auto failed = nodes_->GetNodeLogs(ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service"});
  ASSERT_FALSE(failed);
  // This error names the tool and the unit, without the options that were passed or the message
  // that was printed.
  EXPECT_EQ(failed.error().Text(), "journalctl sstpA.service: exit status 1");
}

// The action is trimmed but compared with its case kept, so " stop " works and "Start" does not.
// An unsupported action is refused before systemctl is called at all.
TEST_F(NodeExecutorTest, ServiceControl) {
  struct Case {
    const char* action;
    const char* call;   // "" when none is made
    const char* error;  // "" on success
  } cases[] = {
      {"start", "systemctl start sstpA.service", ""},
      {" stop ", "systemctl stop sstpA.service", ""},
      {"restart", "systemctl restart sstpA.service", ""},
      {"enable", "", "unsupported node service action: enable"},
      {"Start", "", "unsupported node service action: Start"},
  };
  for (const auto& c : cases) {
    doubles_->ClearCalls();
    auto r = nodes_->ControlNodeService(
        ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service", .action = c.action});
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.action;
    auto calls = Systemctl();
    if (*c.call) {
      ASSERT_FALSE(calls.empty()) << c.action;
      // The first call is the action itself. Just the two ends of the sequence are compared.
      EXPECT_EQ(calls[0], c.call);
      EXPECT_EQ(calls.back(), "systemctl is-active sstpA.service");  // the status afterwards
    } else {
      EXPECT_TRUE(calls.empty()) << c.action;
    }
  }
  doubles_->Answer("systemctl start sstpA.service", "Job failed", 1);
  auto failed = nodes_->ControlNodeService(
      ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service", .action = "start"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "systemctl start sstpA.service: exit status 1");
}

// A unit that fails to start says why when the tunnel client it runs is missing, whichever
// command started it; with the client there (or for a stop) the answers stay as they were.
TEST_F(NodeExecutorTest, AFailedStartNamesAMissingTunnelClient) {
  const std::string missing = (dir_ / "no-such-sstpc").string();
  const std::string head = missing + " is missing (install the sstp-client package): ";
  struct Case {
    std::string name;
    std::string failing_call, output;  // a systemctl call that fails, or is-active's answer
    int status;
    // Takes the executor as an argument because each case builds its own, with its own client
    // path.
    std::function<base::Result<NodeStatusResult>(SystemNodeExecutor&)> run;
    bool client_there;
    std::string want;  // the error; "" when the command succeeds
  };
  auto create = [this](SystemNodeExecutor& n) { return n.CreateNode(ctx_, Create()); };
  auto update = [](SystemNodeExecutor& n) {
    return n.UpdateNode(base::Context::Background(), {.node_id = "sstp_office",
                                                      .unit_name = "sstpOffice.service",
                                                      .unit_render = std::string(kRender),
                                                      .route = {"10.1.0.0/24", "10.1.0.1"}});
  };
  auto control = [](std::string action) {
    // The action is captured by value, since the returned lambda runs long after the parameter of
    // the outer one is gone.
    return [action](SystemNodeExecutor& n) {
      return n.ControlNodeService(
          base::Context::Background(),
          {.node_id = "sstp_office", .unit_name = "sstpOffice.service", .action = action});
    };
  };
  const std::string unit = "sstpOffice.service";
  const Case cases[] = {
      {"create, enable fails", "systemctl enable --now " + unit, "", 1, create, false,
       head + "systemctl enable --now " + unit + ": exit status 1"},
      {"create, unit failed", "systemctl is-active " + unit, "failed", 3, create, false,
       head + unit + " is failed"},
      {"create, unit restarting", "systemctl is-active " + unit, "activating", 3, create, false,
       head + unit + " is activating"},
      {"create, unit failed, client there", "systemctl is-active " + unit, "failed", 3, create,
       true, ""},
      {"create, unit inactive", "systemctl is-active " + unit, "inactive", 3, create, false, ""},
      {"update, restart fails", "systemctl restart " + unit, "", 1, update, false,
       head + "systemctl restart " + unit + ": exit status 1"},
      {"update, unit failed", "systemctl is-active " + unit, "failed", 3, update, false,
       head + unit + " is failed"},
      {"start fails", "systemctl start " + unit, "", 1, control("start"), false,
       head + "systemctl start " + unit + ": exit status 1"},
      {"start fails, client there", "systemctl start " + unit, "", 1, control("start"), true,
       "systemctl start " + unit + ": exit status 1"},
      {"restart, unit failed", "systemctl is-active " + unit, "failed", 3, control("restart"),
       false, head + unit + " is failed"},
      {"stop fails", "systemctl stop " + unit, "", 1, control("stop"), false,
       "systemctl stop " + unit + ": exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers outlive ClearCalls, so each case gets new doubles. Otherwise a failure set for one
    // case would still be in force in the next.
    doubles_ = std::make_unique<testsupport::HostDoubles>((dir_ / ("d-" + c.name)).string());
    doubles_->InstallInProcess();
    doubles_->Answer(c.failing_call, c.output, c.status);
    SystemExecutorConfig cfg = Config();
    // The path lies under dir_ and is never created. The other cases keep the client path that
    // Config() supplies.
    if (!c.client_there) cfg.SSTPClientPath = missing;
    SystemNodeExecutor nodes(cfg, runner_);
    auto r = c.run(nodes);
    // Success is expected even for a failed unit when the client is there: the state is then just
    // reported in the result.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST_F(NodeExecutorTest, RequestsRunSideBySide) {
  // Each call waits for the other to have started: with any lock between them neither could
  // finish, and the doubles would give up.
  std::string a = (dir_ / "a-started").string(), b = (dir_ / "b-started").string();
  // The two calls are crossed: the one for sstpA creates file a and waits for b, the one for sstpB
  // creates b and waits for a.
  doubles_->Answer("journalctl -u sstpA.service -n 50 --no-pager", "from a");
  doubles_->Touch("journalctl -u sstpA.service -n 50 --no-pager", a);
  doubles_->Wait("journalctl -u sstpA.service -n 50 --no-pager", b);
  doubles_->Answer("journalctl -u sstpB.service -n 50 --no-pager", "from b");
  doubles_->Touch("journalctl -u sstpB.service -n 50 --no-pager", b);
  doubles_->Wait("journalctl -u sstpB.service -n 50 --no-pager", a);
  // Both start as failures, so a thread that stored nothing would be noticed. Each thread writes
  // its own result, and they are read after the joins.
  base::Result<NodeLogsResult> ra = base::Fail("not run"), rb = base::Fail("not run");
  std::thread ta(
      [&] { ra = nodes_->GetNodeLogs(ctx_, {.node_id = "sstp_a", .unit_name = "sstpA.service"}); });
  std::thread tb(
      [&] { rb = nodes_->GetNodeLogs(ctx_, {.node_id = "sstp_b", .unit_name = "sstpB.service"}); });
  // Both threads are joined before any assertion, because a failed ASSERT returns at once and
  // destroying a thread that is still joinable ends the process.
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(ra->lines, std::vector<std::string>{"from a"});
  EXPECT_EQ(rb->lines, std::vector<std::string>{"from b"});
}

// Creates that reload systemd at the same time share reloads: while one reload runs, the others
// wait for the next one, which begins after they all wrote their files; every unit still starts.
TEST_F(NodeExecutorTest, CreatesAtOnceShareTheirReloads) {
  constexpr int kCreates = 8;
  const std::string go = (dir_ / "go").string();
  doubles_->Answer("systemctl daemon-reload", "");
  doubles_->Wait("systemctl daemon-reload", go);
  std::vector<testsupport::HostDoubles::Unit> served;
  for (int i = 0; i < kCreates; ++i) {
    served.push_back({"sstpN" + std::to_string(i) + ".service", "active", "enabled"});
  }
  doubles_->ServeUnits(served);
  std::vector<base::Result<NodeStatusResult>> results(kCreates, base::Fail("not run"));
  auto create = [&](int i) {
    results[static_cast<size_t>(i)] =
        nodes_->CreateNode(ctx_, Create("sstp_n" + std::to_string(i), served[i].name));
  };
  auto reloads = [&] {
    auto calls = Systemctl();
    return std::count(calls.begin(), calls.end(), "systemctl daemon-reload");
  };
  std::vector<std::thread> threads;
  threads.emplace_back(create, 0);
  ASSERT_TRUE(waitFor([&] { return reloads() == 1; }));
  for (int i = 1; i < kCreates; ++i) threads.emplace_back(create, i);
  EXPECT_TRUE(waitFor([&] {
    for (const auto& u : served) {
      if (!fs::exists(dir_ / "units" / u.name)) return false;
    }
    return true;
  }));
  std::this_thread::sleep_for(300ms);  // from the last file to waiting for the reload
  std::ofstream(go).flush();
  for (auto& t : threads) t.join();

  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(reloads(), 2);
  auto calls = Systemctl();
  const auto second =
      std::find(std::find(calls.begin(), calls.end(), "systemctl daemon-reload") + 1, calls.end(),
                "systemctl daemon-reload");
  for (int i = 1; i < kCreates; ++i) {
    const auto enable =
        std::find(calls.begin(), calls.end(), "systemctl enable --now " + served[i].name);
    ASSERT_NE(enable, calls.end()) << served[i].name;
    EXPECT_GT(enable, second) << served[i].name;
  }
}

TEST_F(NodeExecutorTest, AnEndedRequestKillsItsTools) {
  // The sleep is far longer than the test should take, so a quick return means the request was cut
  // short.
  doubles_->Sleep("journalctl -u sstpA.service -n 50 --no-pager", 60);
  auto request = base::Context::WithCancel(ctx_);
  // Cancels once the tool is really running, since an earlier cancel would not show that a started
  // process is killed. The wait is limited to 1000 steps of 10 ms, about ten seconds, so that the
  // thread ends even if no tool appears.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && doubles_->Sleepers().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    request->Cancel();
  });
  auto r = nodes_->GetNodeLogs(request, {.node_id = "sstp_a", .unit_name = "sstpA.service"});
  canceller.join();
  ASSERT_FALSE(r);
  // The error must still be recognisable as a cancellation, not as a tool that exited badly.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  ASSERT_EQ(doubles_->Sleepers().size(), 1u);
  // One tool was started, and its process must be gone by the time the call has returned.
  EXPECT_TRUE(testsupport::ProcessGone(doubles_->Sleepers()[0]));
}

}  // namespace
}  // namespace agent
