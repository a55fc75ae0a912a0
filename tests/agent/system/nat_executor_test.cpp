// The host-acting NAT family with the real iptables-save and iptables-restore inside a network
// namespace of the test's own: apply, dry-run and load failures with the automatic restore,
// rollbacks and their confinement to the backup directory, the state-file mode.
#include "agent/system/nat_executor.h"

#include <gtest/gtest.h>

#include "agent/system/backup_names.h"
#include "agent/system/fault_runner.h"
#include "agent/system/host_fixture.h"
#include "base/strings.h"

namespace agent {
namespace {

using namespace protocol;
namespace fs = std::filesystem;

std::string natRender(std::initializer_list<std::string_view> rules) {
  std::string r =
      "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      ":POSTROUTING ACCEPT [0:0]\n";
  for (std::string_view rule : rules) r += std::string(rule) + "\n";
  return r + "COMMIT\n";
}

// Both forwards are spelled the way iptables-save prints them, with "/32" and "-m tcp", because
// the tests compare them as text with what the kernel's table gives back.
const std::string kForward8080 =
    "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination "
    "10.1.0.10:80";
const std::string kForward443 =
    "-A PREROUTING -d 203.0.113.5/32 -p tcp -m tcp --dport 443 -j DNAT --to-destination "
    "10.1.0.11:443";
// Passes the dry run but is refused by the kernel on load: TPROXY belongs to the mangle table.
const std::string kLoadRefused = "-A PREROUTING -p tcp -j TPROXY --on-port 1";

// Adds a NAT executor on the recording runner to the host fixture, with helpers that look at the
// results from outside: the live table, the backup directory and the recorded calls. Tests that
// load rules need the namespace; those about paths, modes and records run without it.
class NATExecutorTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves that function but not this one. Without the check
    // the executor would be built on a runner that was never set.
    if (HasFatalFailure()) return;
    nat_ = std::make_unique<SystemNATExecutor>(Config(), runner_);
  }

  // The "-A" lines of the namespace's nat table.
  std::vector<std::string> NatRules() const {
    std::vector<std::string> rules;
    // Asks the namespace directly and not through runner_, so looking at the table adds nothing to
    // the recorded calls.
    auto saved = ns->Exec({"iptables-save", "-t", "nat"});
    EXPECT_TRUE(saved) << saved.error().Text();
    // A failed save is reported above and then read as empty text, so the helper returns no rules
    // instead of touching a missing value.
    for (const std::string& line : base::Split(saved ? *saved : "", "\n")) {
      if (line.starts_with("-A ")) rules.push_back(line);
    }
    return rules;
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "state" / "nat-backups")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "state" / "nat-backups")) {
      names.push_back(e.path().filename().string());
    }
    // The time stamp in the names has a fixed width, so for real backups text order is time order
    // and back() is the newest.
    std::sort(names.begin(), names.end());
    return names;
  }
  // An empty mode selects the normal load through iptables-restore.
  base::Result<NATApplyResult> Apply(const std::string& render, std::string mode = "",
                                     std::string snapshot = "") {
    return nat_->ApplyNAT(ctx_, {.snapshot_before_id = std::move(snapshot),
                                 .nat_rules_render = render,
                                 .apply_mode = std::move(mode)});
  }

  std::unique_ptr<SystemNATExecutor> nat_;
};

// A suffix keeps lower-cased ASCII letters, digits, "_" and "-", drops everything else, and loses
// dashes at its ends. "Job 42/A" thus becomes "job42a", and both bytes of the accented letter
// vanish, leaving "caf-1".
TEST(NATBackupNamesTest, SuffixAndStamp) {
  struct Case {
    const char* id;
    const char* suffix;
  } cases[] = {{"Job 42/A", "job42a"},
               {" job_1765707330042000000 ", "job_1765707330042000000"},
               {"!!! ///", ""},
               {"--a_b--", "a_b"},
               {"caf\xc3\xa9-1", "caf-1"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeSnapshotSuffix(c.id), c.suffix) << c.id;
  base::Time t = base::Time::FromUnix(1797243330, 42000000);  // 2026-12-14T10:15:30.042Z
  // 42,000,000 ns are written as nine digits, .042000000. The padding matters because the backups
  // are put in order by name.
  EXPECT_EQ(backupFileName("nat", t, "job_1765707330042000000"),
            "nat-20261214T101530.042000000Z-job_1765707330042000000.rules");
  // When nothing is left of the id, the dash before the suffix goes too.
  EXPECT_EQ(backupFileName("nat", t, "%%%"), "nat-20261214T101530.042000000Z.rules");
  EXPECT_EQ(backupFileName("network-access", base::Time::FromUnix(0), "J"),
            "network-access-19700101T000000.000000000Z-j.rules");
}

// Blanks and letter case are ignored, the spelling with a dash is accepted, and an empty mode
// means the default. An unknown mode passes through unchanged in meaning, so that ApplyNAT can
// refuse it.
TEST(NATApplyModeTest, Normalization) {
  struct Case {
    const char* mode;
    const char* want;
  } cases[] = {{"", "iptables_restore"},
               {"iptables_restore", "iptables_restore"},
               {"IPTABLES-RESTORE", "iptables_restore"},
               {" iptables_restore ", "iptables_restore"},
               {"StateFile", "statefile"},
               {"restore", "restore"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeApplyMode(c.mode), c.want) << c.mode;
}

TEST_F(NATExecutorTest, ApplyLoadsTheRenderAfterABackupAndADryRun) {
  REQUIRE_NAMESPACE();
  const std::string render = natRender({kForward8080, kForward443});
  auto r = Apply(render, "", "Job 42/A");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->apply_result, "succeeded");
  // Counts the two "-A" lines; the chain declarations and COMMIT are not rules.
  EXPECT_EQ(r->rules_applied, 2);
  EXPECT_EQ(NatRules(), (std::vector<std::string>{kForward8080, kForward443}));
  EXPECT_TRUE(r->backup_path.ends_with("-job42a.rules")) << r->backup_path;
  EXPECT_EQ(fs::path(r->backup_path).parent_path(), dir_ / "state" / "nat-backups");
  // The table as it was: declared, without rules.
  EXPECT_NE(Read(r->backup_path).find("*nat\n"), std::string::npos);
  EXPECT_EQ(Read(r->backup_path).find("-A "), std::string::npos);
  EXPECT_EQ(Read(dir_ / "state" / "nat.rules"), render);
  EXPECT_EQ(Mode(dir_ / "state" / "nat.rules"), 0644u);
  // The save has to come first, as it is what a failed load is restored from, and the dry run has
  // to pass before the table is touched. The list is checked before GetNATState, which runs
  // iptables-save itself.
  EXPECT_EQ(runner_->Calls(),
            (std::vector<std::string>{"iptables-save -t nat", "iptables-restore --test",
                                      "iptables-restore"}));

  auto state = nat_->GetNATState(ctx_);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_NE(state->live_render.find(kForward443), std::string::npos);
  // The live text ends in exactly one newline, so it can be compared with a recorded render.
  EXPECT_TRUE(state->live_render.ends_with("\n") && !state->live_render.ends_with("\n\n"));
  EXPECT_EQ(state->last_applied_render, render);
  EXPECT_EQ(state->latest_backup_path, r->backup_path);

  auto rules = nat_->ListNATRules(ctx_);
  // The result carries an optional list, so there are two things to check before the list can be
  // used: that the call succeeded and that a list is present.
  ASSERT_TRUE(rules && rules->has_value());
  ASSERT_EQ((*rules)->size(), 2u);
  const NATRule& first = (**rules)[0];  // sorted by port: 443 first, numbered in text order
  // The number is the rule's place in the table and is given before sorting. Port 443 was loaded
  // second, so it stays nat_live_2 although it is listed first.
  EXPECT_EQ(first.id, "nat_live_2");
  EXPECT_EQ(first.external_ip, "203.0.113.5/32");
  EXPECT_EQ(first.external_port, 443);
  EXPECT_EQ(first.protocol, "tcp");
  EXPECT_EQ(first.destination_ip, "10.1.0.11");
  EXPECT_EQ(first.destination_port, 443);

  // The second apply backs up what the first loaded.
  auto second = Apply(natRender({kForward443}));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(Read(second->backup_path).find(kForward8080), std::string::npos);
  EXPECT_EQ(NatRules(), std::vector<std::string>{kForward443});
}

TEST_F(NATExecutorTest, DryRunFailureLeavesTheHostButWritesTheBackup) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Apply(natRender({kForward8080})));
  auto r = Apply(natRender({"-A PREROUTING -j DNAT"}));  // DNAT without a destination
  ASSERT_FALSE(r);
  // The error names the line the tool refused, so that the rule behind it can be found.
  EXPECT_TRUE(r.error().Text().starts_with(
      "iptables-restore --test: render line 6 failed (-A PREROUTING -j DNAT): exit status "))
      << r.error().Text();
  EXPECT_EQ(NatRules(), std::vector<std::string>{kForward8080});
  // One backup is from the first apply and one from the refused one, since the backup is written
  // before the dry run.
  EXPECT_EQ(Backups().size(), 2u);
  // The state file records the last render that was loaded, so the refused one must not appear in
  // it.
  EXPECT_EQ(Read(dir_ / "state" / "nat.rules"), natRender({kForward8080}));
}

TEST_F(NATExecutorTest, LoadFailureRestoresTheBackup) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Apply(natRender({kForward8080})));
  // Forgets the calls of the first apply, so that the list below holds those of the failing one
  // alone.
  runner_->Clear();
  auto r = Apply(natRender({kForward443, kLoadRefused}));
  ASSERT_FALSE(r);
  // The newest backup is the one the failing apply took itself. It holds the 8080 forward that has
  // to come back.
  std::string backup = (dir_ / "state" / "nat-backups" / Backups().back()).string();
  EXPECT_TRUE(r.error().Text().starts_with("iptables-restore apply failed, rolled back from " +
                                           backup + ": render line 7 failed (" + kLoadRefused +
                                           "): exit status "))
      << r.error().Text();
  EXPECT_EQ(NatRules(), std::vector<std::string>{kForward8080});
  // The fourth call is the restore. It loads the backup without a dry run of its own.
  EXPECT_EQ(runner_->Calls(),
            (std::vector<std::string>{"iptables-save -t nat", "iptables-restore --test",
                                      "iptables-restore", "iptables-restore"}));
  EXPECT_EQ(Read(dir_ / "state" / "nat.rules"), natRender({kForward8080}));  // not the failed one
}

TEST_F(NATExecutorTest, ALoadThatChangedTheTableAndFailedIsUndone) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Apply(natRender({kForward8080})));
  // The load does its work and still reports a failure: the restore must put the table back.
  auto faulty = std::make_shared<FaultRunner>(runner_, CallOf("iptables-restore", {}),
                                              FaultRunner::When::kAfterRunning);
  SystemNATExecutor executor(Config(), faulty);
  auto r = executor.ApplyNAT(ctx_, {.nat_rules_render = natRender({kForward443})});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("rolled back from"), std::string::npos) << r.error().Text();
  // The 443 forward really was in the kernel's table when the failure was reported, so finding
  // 8080 here proves that the restore ran and not that the load did nothing.
  EXPECT_EQ(NatRules(), std::vector<std::string>{kForward8080});
}

TEST_F(NATExecutorTest, ARequestAbandonedDuringTheLoadStillRestores) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Apply(natRender({kForward8080})));
  // The context ends just before the load, which then runs with an ended context and fails. A
  // restore that used the same context would fail the same way and leave the table to chance, so
  // it needs one that outlives the request.
  auto giving_up = std::make_shared<FaultRunner>(runner_, CallOf("iptables-restore", {}),
                                                 FaultRunner::When::kCancelTheRequest);
  SystemNATExecutor executor(Config(), giving_up);
  runner_->Clear();
  // The request gets a context of its own to cancel, and ctx_ stays usable.
  auto request = base::Context::WithCancel(ctx_);
  auto r = executor.ApplyNAT(request, {.nat_rules_render = natRender({kForward443})});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("iptables-restore apply failed, rolled back from "),
            std::string::npos)
      << r.error().Text();
  // The cancellation can still be recognized by identity through the text added about the
  // rollback, so a caller can tell it from a refused rule.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  // The restore ran although the request had ended.
  EXPECT_EQ(runner_->Calls(),
            (std::vector<std::string>{"iptables-save -t nat", "iptables-restore --test",
                                      "iptables-restore", "iptables-restore"}));
  EXPECT_EQ(NatRules(), std::vector<std::string>{kForward8080});
}

TEST_F(NATExecutorTest, LoadFailureWithAnEmptySaveCannotRestore) {
  REQUIRE_NAMESPACE();
  // The save reports success but gives no text, so the apply goes on with an empty backup. The gap
  // shows up when that backup is needed.
  auto silent = std::make_shared<FaultRunner>(runner_, CallOf("iptables-save", {"-t", "nat"}),
                                              FaultRunner::When::kSucceedSilently);
  SystemNATExecutor executor(Config(), silent);
  auto r = executor.ApplyNAT(ctx_, {.nat_rules_render = natRender({kLoadRefused})});
  ASSERT_FALSE(r);
  std::string backup = (dir_ / "state" / "nat-backups" / Backups().back()).string();
  EXPECT_TRUE(r.error().Text().starts_with("iptables-restore apply failed: render line 6 failed (" +
                                           kLoadRefused + "): exit status "))
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with("; rollback failed: empty backup content in " + backup))
      << r.error().Text();
}

TEST_F(NATExecutorTest, RollbackToTheNewestAndToANamedBackup) {
  REQUIRE_NAMESPACE();
  // A backup holds the table its apply replaced: a's has no rules, b's has the 8080 forward, and
  // c's has the 443 one. The rollbacks below are told apart by these contents.
  auto a = Apply(natRender({kForward8080}));
  auto b = Apply(natRender({kForward443}));
  auto c = Apply(natRender({kForward8080, kForward443}));
  ASSERT_TRUE(a && b && c);
  // The newest backup holds what the third apply replaced: the second render.
  auto newest = nat_->RollbackNAT(ctx_, {});
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ(newest->apply_result, "rolled_back");
  EXPECT_EQ(newest->backup_path, c->backup_path);
  EXPECT_EQ(newest->rules_applied, 1);
  EXPECT_EQ(NatRules(), std::vector<std::string>{kForward443});
  EXPECT_EQ(Backups().size(), 3u);  // a rollback adds none

  // By file name alone, and by a relative path whose directories are dropped.
  for (std::string value : {fs::path(b->backup_path).filename().string(),
                            "../../elsewhere/" + fs::path(b->backup_path).filename().string()}) {
    // Puts the 443 forward back first. Otherwise the second round would start with the 8080
    // forward already loaded and would pass even if the rollback did nothing.
    ASSERT_TRUE(nat_->RollbackNAT(ctx_, {.backup_path = c->backup_path}));
    auto named = nat_->RollbackNAT(ctx_, {.backup_path = value});
    ASSERT_TRUE(named) << value << ": " << named.error().Text();
    EXPECT_EQ(named->backup_path, b->backup_path);
    EXPECT_EQ(NatRules(), std::vector<std::string>{kForward8080});
    // A rollback also updates the state file, so the record matches what is loaded afterwards.
    EXPECT_EQ(Read(dir_ / "state" / "nat.rules"), Read(b->backup_path));
  }
}

// Resolving a path runs no tool, so this test needs no namespace. The files outside the backup
// directory exist and end in .rules, which leaves their location as the one reason to refuse them.
TEST_F(NATExecutorTest, RollbackPathsAreConfinedToTheBackupDirectory) {
  fs::path backups = dir_ / "state" / "nat-backups";
  Write(backups / "nat-1.rules", natRender({}));
  Write(backups / "notes.txt", "x");
  fs::create_directories(backups / "dir.rules");
  Write(dir_ / "outside.rules", natRender({kForward8080}));
  Write(dir_ / "state" / "nat.rules", natRender({}));
  // The two links differ in where they lead. The one that leaves the directory is refused although
  // its own name is inside; the other is accepted, and the link's path is returned, not its
  // target's.
  fs::create_symlink(dir_ / "outside.rules", backups / "link-out.rules");
  fs::create_symlink(backups / "nat-1.rules", backups / "link-in.rules");
  // A relative value is cut down to its last part and looked up in the backup directory, so "
  // ../../x/nat-1.rules " finds nat-1.rules. An absolute value keeps its directories and must lie
  // inside once its ".." parts are worked out: "sub/.." is fine, "../nat.rules" is not. Location
  // is judged before the file ending, which is why "/etc/passwd" is called outside.
  struct Case {
    std::string value;
    std::string want;  // the resolved path, or the error
  } cases[] = {
      {"nat-1.rules", (backups / "nat-1.rules").string()},
      {" ../../x/nat-1.rules ", (backups / "nat-1.rules").string()},
      {(backups / "sub" / ".." / "nat-1.rules").string(), (backups / "nat-1.rules").string()},
      {"link-in.rules", (backups / "link-in.rules").string()},
      {(dir_ / "outside.rules").string(), "backup path is outside managed nat backup dir"},
      {(backups / ".." / "nat.rules").string(), "backup path is outside managed nat backup dir"},
      {"/etc/passwd", "backup path is outside managed nat backup dir"},
      {"..", "backup path is outside managed nat backup dir"},
      {"link-out.rules", "backup path is outside managed nat backup dir"},
      {"notes.txt", "backup path must reference .rules file"},
      {".", "backup path must reference .rules file"},
      {"dir.rules", "nat backup path points to directory"},
      {"missing.rules", "nat backup not found"},
  };
  for (const auto& c : cases) {
    auto got = nat_->resolveNATBackupPath(c.value);
    // A case has one expected text, either the path or the error, so both outcomes are compared in
    // the same way.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.value;
  }
  // Goes through the public call as well, to show that RollbackNAT applies the same check before
  // it runs anything.
  auto refused = nat_->RollbackNAT(ctx_, {.backup_path = "link-out.rules"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "backup path is outside managed nat backup dir");
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{});  // nothing was loaded
}

TEST_F(NATExecutorTest, RollbackWithoutAnyBackup) {
  // A backup directory that is missing and one that is empty must give the same answer, not a file
  // system error in the first case.
  for (bool make_dir : {false, true}) {
    if (make_dir) fs::create_directories(dir_ / "state" / "nat-backups");
    auto r = nat_->RollbackNAT(ctx_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no nat backup available");
  }
}

TEST_F(NATExecutorTest, StateFileModeRecordsWithoutTouchingTheHost) {
  const std::string render = natRender({kForward8080});
  for (const char* mode : {"statefile", "STATEFILE", " StateFile "}) {
    // The blank lines around the render are dropped and one final newline is kept, so the file
    // equals the plain render.
    auto r = Apply("\n\n" + render + "\n\n", mode);
    ASSERT_TRUE(r) << mode << ": " << r.error().Text();
    EXPECT_EQ(r->apply_result, "succeeded");
    // No backup is made in this mode, so the path returned is that of the state file itself.
    EXPECT_EQ(r->backup_path, (dir_ / "state" / "nat.rules").string());
    EXPECT_EQ(r->rules_applied, 1);
    EXPECT_EQ(Read(dir_ / "state" / "nat.rules"), render);
  }
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{});
  EXPECT_TRUE(Backups().empty());
}

TEST_F(NATExecutorTest, RefusedApplies) {
  struct Case {
    const char* render;
    const char* mode;
    const char* error;
  } cases[] = {{" \n\t", "", "nat_rules_render is required"},
               {"*nat\nCOMMIT", "restore", "unsupported apply_mode: restore"},
               {"*nat\nCOMMIT", " Bad-Mode ", "unsupported apply_mode:  Bad-Mode "}};
  for (const auto& c : cases) {
    // The refusal quotes the mode as it was sent, with its blanks and capitals, and not the
    // normalized form that was compared.
    auto r = Apply(c.render, c.mode);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "state"));  // created before the render was looked at
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{});
}

TEST_F(NATExecutorTest, StateWithoutAWorkingSaveTool) {
  // The match looks at the name alone and the count of -1 never runs out, so iptables-save cannot
  // be started at any point in this test.
  auto broken = std::make_shared<FaultRunner>(
      runner_, [](const std::string& name, const auto&) { return name == "iptables-save"; },
      FaultRunner::When::kInsteadOfRunning, -1);
  SystemNATExecutor executor(Config(), broken);
  // There is no state file yet, so nothing can stand in for the live table and the tool's error is
  // returned.
  auto missing = executor.GetNATState(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "iptables-save -t nat: start iptables-save: injected failure");

  Write(dir_ / "state" / "nat.rules", "\n" + natRender({kForward8080}) + "\n\n");
  // With a recorded render the call succeeds, and live_render is filled from the record. A caller
  // therefore cannot take live_render as proof of what the kernel holds. The extra blank lines
  // written above are trimmed from both fields.
  auto state = executor.GetNATState(ctx_);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->live_render, natRender({kForward8080}));
  EXPECT_EQ(state->last_applied_render, natRender({kForward8080}));
  EXPECT_EQ(state->latest_backup_path, "");
}

TEST_F(NATExecutorTest, BackupListNewestFirst) {
  auto empty = nat_->ListNATBackups(ctx_);
  // A backup directory that does not exist gives a list that is present but empty, not an error or
  // an absent list.
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  fs::path backups = dir_ / "state" / "nat-backups";
  for (const char* name : {"nat-20260101T000000.000000000Z.rules",
                           "nat-20261214T101530.042000000Z-job_1.rules", "readme.txt"}) {
    Write(backups / name, "");
  }
  // This directory has a valid name with the latest stamp, so it would come first if entries were
  // chosen by name alone. Two results mean that it and readme.txt were both passed over.
  fs::create_directories(backups / "nat-20270101T000000.000000000Z.rules");
  auto list = nat_->ListNATBackups(ctx_);
  ASSERT_TRUE(list && list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].name, "nat-20261214T101530.042000000Z-job_1.rules");
  EXPECT_EQ((**list)[0].path, (backups / "nat-20261214T101530.042000000Z-job_1.rules").string());
  EXPECT_EQ((**list)[1].name, "nat-20260101T000000.000000000Z.rules");
  const std::string& created = (**list)[0].created_at;
  EXPECT_EQ(created.size(), 20u) << created;  // 2026-12-15T08:00:00Z: whole seconds, Z
  EXPECT_TRUE(created.ends_with("Z")) << created;
}

}  // namespace
}  // namespace agent
