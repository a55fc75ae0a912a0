/*
 * Tests the commands that create, update, rename, archive and delete nodes, against a real store.
 * A command checks its input first and then writes the desired state, marks the runtime state as
 * waiting and adds a job and an audit entry; the work on the host is left to the job. Updates,
 * archives and deletes must name the node's current version, and a success raises it by one. Many
 * tests therefore read versions and count jobs to prove that a refused command wrote nothing. Ids
 * are built from the clock, so the fixture moves it on after each create.
 */
#include "usecase/node/command_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/node/errors.h"
#include "usecase/node/validation.h"

namespace usecase::node {
namespace {

using testsupport::TestNow;

// Holds a fresh store, a clock that stands still until a test moves it, and the service built on
// both.
class CommandServiceTest : public ::testing::Test {
 protected:
  // A valid input to spoil or vary. Two nodes in one test need different subnets, as a subnet can
  // be held by one route alone. Port, user name and monitor stay unset, so the defaults apply.
  static CreateInput Office(std::string code = "office", std::string subnet = "10.10.0.0/24") {
    CreateInput in;
    in.Code = std::move(code);
    in.DisplayName = "Office";
    in.Host = "vpn.example.net";
    in.Password = "s3cret";
    in.Route.RemoteSubnet = std::move(subnet);
    in.Route.RemoteGateway = "10.10.0.1";
    return in;
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. On failure it hands
  // back an empty job and the test goes on.
  domain::Job MustCreate(const CreateInput& in) {
    auto job = svc_.Create(ctx_, in);
    EXPECT_TRUE(job) << job.error().Text();
    // Ids carry the command's instant: the next command must not reuse it.
    clock_->Set(clock_->Now().Add(std::chrono::milliseconds(1)));
    return job ? *job : domain::Job{};
  }
  // True for "not found" alone. Another error gives false, so a broken read cannot pass for a
  // deleted record.
  template <class R>
  static bool Missing(const R& r) {
    return !r && base::Is(r.error(), repository::ErrNotFound);
  }
  // Nothing at all is stored under the node id.
  void ExpectNothingUnder(const std::string& id) {
    EXPECT_TRUE(Missing(s_.nodes->Get(ctx_, id))) << id;
    EXPECT_TRUE(Missing(s_.services->GetByNode(ctx_, id))) << id;
    EXPECT_TRUE(Missing(s_.routes->GetByNode(ctx_, id))) << id;
    EXPECT_TRUE(Missing(s_.runtimes->GetByNode(ctx_, id))) << id;
    EXPECT_TRUE(Missing(s_.monitors->GetByNode(ctx_, id))) << id;
  }
  size_t JobCount() { return s_.jobs->List(ctx_)->size(); }

  testsupport::StoreEnv s_;
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
  // Must stay below s_ and clock_, which it is built from.
  CommandService svc_{s_.store, clock_};
};

TEST_F(CommandServiceTest, CreateStoresTheDesiredStateAJobAndAnAuditEntry) {
  // The code is trimmed and lowercased and its dash becomes an underscore: office_main. From that
  // come the node id sstp_office_main and the unit sstpOfficeMain.service, where each part gets a
  // capital.
  CreateInput in = Office("Office-Main ");
  // Two blanks are not empty, so no default is put in, and trimming then leaves "". Update
  // differs: there a blank user name becomes "admin".
  in.Username = "  ";  // the default is decided before trimming
  in.Password = " s3cret ";
  in.Monitor.Enabled = true;
  const domain::Job job = MustCreate(in);
  EXPECT_EQ(job.ID, "job_1718000000123456789");
  EXPECT_EQ(job.JobType, "node.create");
  EXPECT_EQ(job.TargetID, "sstp_office_main");
  EXPECT_EQ(job.Status, "pending");

  auto node = s_.nodes->Get(ctx_, "sstp_office_main");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Code, "office_main");
  EXPECT_EQ(node->Username, "");
  EXPECT_EQ(node->Password, "s3cret");
  // The input left the port at 0, which stands for the default.
  EXPECT_EQ(node->SSTPPort, 443);
  EXPECT_EQ(node->LifecycleStatus, "planned");
  EXPECT_EQ(node->SourceOfTruthStatus, "ui_desired_state");
  EXPECT_TRUE(node->NATEnabled && node->UIManaged && node->MonitorEnabled);
  EXPECT_EQ(node->Version, 1);
  EXPECT_EQ(node->CreatedAt, TestNow());

  auto service = s_.services->GetByNode(ctx_, "sstp_office_main");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->ID, "sstp_office_main:service");
  EXPECT_EQ(service->SystemdUnitName, "sstpOfficeMain.service");
  EXPECT_EQ(service->DesiredState, "running");
  EXPECT_EQ(service->StartupPolicy, "enabled");
  EXPECT_EQ(service->UnitTemplateVersion, "ui-v1");
  EXPECT_EQ(service->GenerationSource, "panel_create");

  auto route = s_.routes->GetByNode(ctx_, "sstp_office_main");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->RouteApplyMode, "service_execstartpost");
  EXPECT_TRUE(route->RoutePresentExpected);

  auto runtime = s_.runtimes->GetByNode(ctx_, "sstp_office_main");
  ASSERT_TRUE(runtime);
  // No one has looked at the host yet, so the systemd state is unknown, and the code says that the
  // apply is still to come.
  EXPECT_EQ(runtime->SystemdState, "unknown");
  EXPECT_EQ(runtime->EffectiveStatus, "pending_apply");
  EXPECT_EQ(runtime->LastErrorCode, "awaiting_apply");

  auto policy = s_.monitors->GetByNode(ctx_, "sstp_office_main");
  ASSERT_TRUE(policy);
  // The input enabled monitoring without giving numbers, so intervals, attempts and backoff are
  // filled with defaults.
  EXPECT_EQ(policy->BaseIntervalSec, 300);
  EXPECT_EQ(policy->MaxRestartAttempts, 3);
  EXPECT_EQ(policy->FailureBackoff3Sec, 900);

  auto audits = s_.audits->List(ctx_);
  ASSERT_EQ(audits->size(), 1u);
  // The same digits as the job id, which ties the entry to its job.
  EXPECT_EQ((*audits)[0].ID, "audit_1718000000123456789");
  EXPECT_EQ((*audits)[0].Action, "node.create");
  EXPECT_EQ((*audits)[0].ObjectID, "sstp_office_main");
}

TEST_F(CommandServiceTest, CreateDefaults) {
  // The three check flags are read as a group. With none set, as in "a", all three are turned on;
  // once one is set, as in "b" and "c", they are taken as given. A caller cannot ask for all
  // checks off this way.
  struct Case {
    std::string code;
    std::int64_t port;
    bool dns, tcp, route;
    std::string subnet;
    std::int64_t want_port;
    bool want_dns, want_tcp, want_route;
  } cases[] = {
      {"a", 0, false, false, false, "10.1.0.0/24", 443, true, true, true},
      {"b", 65535, false, true, false, "", 65535, false, true, false},
      {"c", 8443, true, false, true, "", 8443, true, false, true},
  };
  for (const auto& c : cases) {
    CreateInput in = Office(c.code, c.subnet);
    in.SSTPPort = c.port;
    in.Monitor.DNSCheckEnabled = c.dns;
    in.Monitor.TCPCheckEnabled = c.tcp;
    in.Monitor.RouteCheckEnabled = c.route;
    const std::string id = "sstp_" + c.code;
    MustCreate(in);
    EXPECT_EQ(s_.nodes->Get(ctx_, id)->SSTPPort, c.want_port) << c.code;
    auto p = s_.monitors->GetByNode(ctx_, id);
    EXPECT_EQ(p->DNSCheckEnabled, c.want_dns) << c.code;
    EXPECT_EQ(p->TCPCheckEnabled, c.want_tcp) << c.code;
    EXPECT_EQ(p->RouteCheckEnabled, c.want_route) << c.code;
    EXPECT_EQ(s_.routes->GetByNode(ctx_, id).has_value(), !c.subnet.empty()) << c.code;
  }
}

TEST_F(CommandServiceTest, CreateRefusesBeforeWritingAnything) {
  // The last two cases collide with these nodes. "sstp_abc" derives the same id as "abc".
  // "office2x" derives another id than "office_2x", but both give the unit sstpOffice2x.service,
  // so comparing ids would not be enough.
  MustCreate(Office("abc", "10.1.0.0/24"));
  MustCreate(Office("office_2x", "10.2.0.0/24"));
  struct Case {
    std::string name;
    CreateInput in;
    std::string text;
  } cases[] = {
      {"no code", Office(""), "code, display_name and host are required"},
      {"blank display name",
       [] {
         auto i = Office("x");
         i.DisplayName = " ";
         return i;
       }(),
       "code, display_name and host are required"},
      {"blank host",
       [] {
         auto i = Office("x");
         i.Host = "\t";
         return i;
       }(),
       "code, display_name and host are required"},
      {"password with a blank",
       [] {
         // A blank within the value is refused, while blanks around it are trimmed, as the first
         // create test shows.
         auto i = Office("x");
         i.Password = "a b";
         return i;
       }(),
       "password must be one word"},
      {"host with a line feed",
       [] {
         // A line feed could start a line of its own, here one shaped like a systemd directive, so
         // the one-word rule covers more than blanks.
         auto i = Office("x");
         i.Host = "vpn\nExecStartPre=/bin/sh";
         return i;
       }(),
       "host must be one word"},
      {"quoted gateway",
       [] {
         auto i = Office("x");
         i.Route.RemoteGateway = "'g'";
         return i;
       }(),
       "remote_gateway must be one word"},
      {"same unit as abc", Office("sstp_abc", "10.3.0.0/24"), "node already exists"},
      {"same unit as office_2x", Office("office2x", "10.4.0.0/24"), "node already exists"},
  };
  for (const auto& c : cases) {
    auto job = svc_.Create(ctx_, c.in);
    ASSERT_FALSE(job) << c.name;
    EXPECT_TRUE(job.error().Text().starts_with(c.text)) << c.name << ": " << job.error().Text();
    // Checked both ways: the two collisions must carry ErrAlreadyExists, and the input errors must
    // not.
    EXPECT_EQ(base::Is(job.error(), ErrAlreadyExists), c.text == "node already exists") << c.name;
  }
  EXPECT_EQ(*s_.nodes->Count(ctx_), 2);
  EXPECT_EQ(JobCount(), 2u);
}

// Each bound and shape refusal, through Create and through Update: the command fails naming
// the field and nothing is written (the store file does not even grow).
TEST_F(CommandServiceTest, FieldLimitsRefuseBeforeWritingAnything) {
  MustCreate(Office("office", "10.1.0.0/24"));
  // Create and Update need separate setters because their inputs differ in type. A null update
  // skips that half of the case.
  struct Case {
    std::string field;
    std::function<void(CreateInput&)> create;
    std::function<void(UpdateInput&)> update;
  };
  // Some setters below hold this lambda by reference, so it has to outlive the table.
  auto big = [](size_t n) { return std::string(n, 'x'); };
  const Case cases[] = {
      {"code", [](CreateInput& i) { i.Code = std::string(4100, 'a'); },
       [](UpdateInput& u) { u.Code = std::string(4100, 'a'); }},
      {"code", [](CreateInput& i) { i.Code = "../../etc/x"; },
       [](UpdateInput& u) { u.Code = "../../etc/x"; }},
      {"code", [](CreateInput& i) { i.Code = "a;b$(id)"; },
       [](UpdateInput& u) { u.Code = "a;b$(id)"; }},
      {"code", [](CreateInput& i) { i.Code = "офис"; }, [](UpdateInput& u) { u.Code = "офис"; }},
      {"code", [](CreateInput& i) { i.Code = std::string("a\0b", 3); },
       [](UpdateInput& u) { u.Code = std::string("a\0b", 3); }},
      {"code", [](CreateInput& i) { i.Code = "---"; }, [](UpdateInput& u) { u.Code = "---"; }},
      {"display_name", [&](CreateInput& i) { i.DisplayName = big(kMaxDisplayNameChars + 1); },
       [&](UpdateInput& u) { u.DisplayName = big(1 << 20); }},
      {"description", [&](CreateInput& i) { i.Description = big(kMaxDescriptionChars + 1); },
       [&](UpdateInput& u) { u.Description = big(kMaxDescriptionChars + 1); }},
      {"host", [&](CreateInput& i) { i.Host = big(kMaxHostBytes + 1); },
       [&](UpdateInput& u) { u.Host = big(100000); }},
      {"host", [](CreateInput& i) { i.Host = "-x"; }, [](UpdateInput& u) { u.Host = "-x"; }},
      {"host", [](CreateInput& i) { i.Host = "-"; }, [](UpdateInput& u) { u.Host = " "; }},
      {"username", [&](CreateInput& i) { i.Username = big(kMaxUsernameBytes + 1); },
       [&](UpdateInput& u) { u.Username = big(kMaxUsernameBytes + 1); }},
      {"username", [](CreateInput& i) { i.Username = "--tls-ext"; },
       [](UpdateInput& u) { u.Username = "--tls-ext"; }},
      {"password", [&](CreateInput& i) { i.Password = big(kMaxPasswordBytes + 1); },
       [&](UpdateInput& u) { u.Password = big(kMaxPasswordBytes + 1); }},
      {"remote_subnet", [](CreateInput& i) { i.Route.RemoteSubnet = "10.0.0.0"; },
       [](UpdateInput& u) { u.Route = UpdateRouteInput{.RemoteSubnet = "10.0.0.0"}; }},
      {"remote_gateway", [](CreateInput& i) { i.Route.RemoteGateway = "gateway"; },
       [](UpdateInput& u) { u.Route = UpdateRouteInput{.RemoteGateway = "gateway"}; }},
      // The stored subnet is IPv4: an IPv6 gateway alone does not fit it.
      {"remote_gateway", [](CreateInput& i) { i.Route.RemoteGateway = "fd00::1"; },
       [](UpdateInput& u) { u.Route = UpdateRouteInput{.RemoteGateway = "fd00::1"}; }},
      {"route_apply_mode", [&](CreateInput& i) { i.Route.RouteApplyMode = big(65); }, nullptr},
      // Values the unit renderer refuses, or the host's tools cannot use.
      {"password", [](CreateInput& i) { i.Password = ";"; },
       [](UpdateInput& u) { u.Password = " ; "; }},
      {"username", [](CreateInput& i) { i.Username = ";"; },
       [](UpdateInput& u) { u.Username = ";"; }},
      {"sstp_port", [](CreateInput& i) { i.SSTPPort = -1; },
       [](UpdateInput& u) { u.SSTPPort = -1; }},
      {"sstp_port", [](CreateInput& i) { i.SSTPPort = 65536; },
       [](UpdateInput& u) { u.SSTPPort = 65536; }},
      {"sstp_port", [](CreateInput& i) { i.SSTPPort = std::int64_t{1} << 31; },
       [](UpdateInput& u) { u.SSTPPort = std::int64_t{1} << 31; }},
      {"remote_subnet", [](CreateInput& i) { i.Route.RemoteSubnet = "10.143.0.7/24"; },
       [](UpdateInput& u) { u.Route = UpdateRouteInput{.RemoteSubnet = "10.143.0.7/24"}; }},
      {"remote_subnet", [](CreateInput& i) { i.Route.RemoteSubnet = "fd00:1::5/64"; },
       [](UpdateInput& u) { u.Route = UpdateRouteInput{.RemoteSubnet = "fd00:1::5/64"}; }},
  };
  // Measured after the first node is stored, so that growth can come from the refused commands
  // alone.
  const auto size_before = std::filesystem::file_size(s_.dir.File("panel.db"));
  for (const auto& c : cases) {
    // The code and the subnet are both free, so the one field the case spoils is the cause of the
    // refusal.
    CreateInput in = Office("fresh", "10.9.0.0/24");
    c.create(in);
    auto created = svc_.Create(ctx_, in);
    ASSERT_FALSE(created) << c.field;
    // The blank after the field name matters: "code, display_name and host are required" would not
    // pass for "code". This is also why a blank host is tried through Update and "-" through
    // Create, where a blank host gives that joint message.
    EXPECT_TRUE(created.error().Text().starts_with(c.field + " ")) << created.error().Text();
    if (!c.update) continue;
    // Version 1 stays right through the whole loop, since no update succeeds. A stale version
    // would be refused for another reason and hide the field's own error.
    UpdateInput up{.Version = 1};
    c.update(up);
    auto updated = svc_.Update(ctx_, "sstp_office", up);
    ASSERT_FALSE(updated) << c.field;
    EXPECT_TRUE(updated.error().Text().starts_with(c.field + " ")) << updated.error().Text();
  }
  EXPECT_EQ(std::filesystem::file_size(s_.dir.File("panel.db")), size_before);
  EXPECT_EQ(*s_.nodes->Count(ctx_), 1);
  EXPECT_EQ(s_.nodes->Get(ctx_, "sstp_office")->Version, 1);
  EXPECT_EQ(JobCount(), 1u);
}

// A subnet with host bits set is refused with the network address the operator meant.
TEST_F(CommandServiceTest, ASubnetWithHostBitsNamesItsNetwork) {
  MustCreate(Office("office", "10.1.0.0/24"));
  struct Case {
    std::string subnet, network;
  } cases[] = {{"10.143.0.7/24", "10.143.0.0/24"},
               {"192.168.1.1/16", "192.168.0.0/16"},
               {"fd00:1::5/64", "fd00:1::/64"}};
  for (const auto& c : cases) {
    auto created = svc_.Create(ctx_, Office("fresh", c.subnet));
    ASSERT_FALSE(created) << c.subnet;
    // Searched for anywhere in the text, because the message starts with the field name.
    EXPECT_NE(created.error().Text().find(c.network), std::string::npos) << created.error().Text();
    auto updated = svc_.Update(ctx_, "sstp_office",
                               {.Version = 1, .Route = UpdateRouteInput{.RemoteSubnet = c.subnet}});
    ASSERT_FALSE(updated) << c.subnet;
    EXPECT_NE(updated.error().Text().find(c.network), std::string::npos) << updated.error().Text();
  }
  // A node stored with such a subnet (an older store, an import) is still read and updated; only
  // new input is refused.
  domain::NodeRoute route = *s_.routes->GetByNode(ctx_, "sstp_office");
  // Written through the repository, since the commands would refuse it. The update that follows
  // sends no route, so the stored one is neither checked again nor rewritten.
  route.RemoteSubnet = "10.1.0.9/24";
  ASSERT_TRUE(s_.routes->Save(ctx_, route));
  ASSERT_TRUE(svc_.Update(ctx_, "sstp_office", {.Version = 1, .DisplayName = "Office"}));
  EXPECT_EQ(s_.routes->GetByNode(ctx_, "sstp_office")->RemoteSubnet, "10.1.0.9/24");
}

// At the limits everything is taken, and a dash inside a host or a password is no option.
TEST_F(CommandServiceTest, ValuesAtTheLimitsAreTaken) {
  CreateInput in = Office(std::string(kMaxCodeChars, 'c'), "fd00:1::/64");
  in.DisplayName = std::string(kMaxDisplayNameChars, 'd');
  in.Description = std::string(kMaxDescriptionChars, 'e');
  // ".example.net" is 12 characters long, so the name comes out at exactly kMaxHostBytes.
  in.Host = std::string(kMaxHostBytes - 12, 'h') + ".example.net";
  in.Username = std::string(kMaxUsernameBytes, 'u');
  // One dash and kMaxPasswordBytes - 1 letters reach the limit. A leading dash is fine in a
  // password, while user names and hosts that start with one are refused.
  in.Password = "-" + std::string(kMaxPasswordBytes - 1, 'p');
  // Replaces Office's IPv4 gateway, because the gateway has to be of the same address family as
  // the subnet.
  in.Route.RemoteGateway = "fd00:1::1";
  const domain::Job job = MustCreate(in);
  auto node = s_.nodes->Get(ctx_, job.TargetID);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Host.size(), kMaxHostBytes);
  EXPECT_EQ(node->Password.size(), kMaxPasswordBytes);
}

TEST_F(CommandServiceTest, CreateUndoesItselfWhenASaveFails) {
  MustCreate(Office("office", "10.10.0.0/24"));
  // The subnet is held by the first node's route, so the route save fails after the node and
  // its service were written.
  auto job = svc_.Create(ctx_, Office("branch", "10.10.0.0/24"));
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().Text().find("10.10.0.0/24"), std::string::npos) << job.error().Text();
  // The node and service saves had succeeded, so finding nothing here shows that they were taken
  // back.
  ExpectNothingUnder("sstp_branch");

  // A unit taken by a node seeded under another id fails the service save.
  ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = "sstp_officemain", .Version = 1}));
  ASSERT_TRUE(s_.services->Save(ctx_, {.ID = "sstp_officemain:service",
                                       .NodeID = "sstp_officemain",
                                       .SystemdUnitName = "sstpOfficeMain.service"}));
  ASSERT_FALSE(svc_.Create(ctx_, Office("office_main", "10.20.0.0/24")));
  ExpectNothingUnder("sstp_office_main");

  // Undoing must not reach the records that caused the clash. They belong to other nodes and stay.
  EXPECT_TRUE(s_.routes->GetByNode(ctx_, "sstp_office"));
  EXPECT_TRUE(s_.services->GetByNode(ctx_, "sstp_officemain"));
  EXPECT_EQ(JobCount(), 1u);
}

TEST_F(CommandServiceTest, UpdateOfTheDisplayNameResetsTheDerivedState) {
  MustCreate(Office("office"));
  // A unit name that does not follow the code (as a seeded node may have) is derived again.
  auto service = *s_.services->GetByNode(ctx_, "sstp_office");
  service.SystemdUnitName = "sstp-office.service";
  ASSERT_TRUE(s_.services->Save(ctx_, service));
  // Kept to compare versions: an update that names neither route nor monitor must not save those
  // records again.
  auto route_before = *s_.routes->GetByNode(ctx_, "sstp_office");
  auto policy_before = *s_.monitors->GetByNode(ctx_, "sstp_office");

  clock_->Set(TestNow().Add(std::chrono::seconds(5)));
  UpdateInput in{.Version = 1};
  // Blanks around the name are trimmed and the one inside is kept.
  in.DisplayName = " Head office ";
  auto job = svc_.Update(ctx_, "sstp_office", in);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->JobType, "node.update");
  EXPECT_EQ(job->TargetID, "sstp_office");
  EXPECT_EQ(job->PreviousTargetID, "sstp_office");
  // The job carries the old unit name. The service record already holds the derived one, so
  // without this field the job's reader could not learn which unit was there before.
  EXPECT_EQ(job->PreviousUnitName, "sstp-office.service");

  auto node = s_.nodes->Get(ctx_, "sstp_office");
  EXPECT_EQ(node->DisplayName, "Head office");
  // A password that is not given stays. An empty one that is given clears it, as the next test
  // shows.
  EXPECT_EQ(node->Password, "s3cret");
  EXPECT_EQ(node->Version, 2);
  EXPECT_EQ(s_.services->GetByNode(ctx_, "sstp_office")->SystemdUnitName, "sstpOffice.service");
  EXPECT_EQ(s_.routes->GetByNode(ctx_, "sstp_office")->Version, route_before.Version);
  EXPECT_EQ(s_.monitors->GetByNode(ctx_, "sstp_office")->Version, policy_before.Version);
  auto runtime = s_.runtimes->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(runtime->EffectiveStatus, "pending_apply");
  EXPECT_EQ(runtime->LastErrorMessage, "desired state updated, waiting for agent execution");
  EXPECT_EQ(runtime->Version, 2);
}

TEST_F(CommandServiceTest, UpdateFields) {
  MustCreate(Office("office"));
  // The steps run in order on one node, so later checks may rely on what earlier steps stored.
  struct Step {
    std::string name;
    UpdateInput in;
    std::function<void(const domain::Node&, const domain::MonitorPolicy&)> check;
  };
  std::vector<Step> steps;
  {
    UpdateInput in;
    // In an update a blank user name and port 0 ask for the defaults, admin and 443.
    in.Username = " ";
    in.SSTPPort = 0;
    steps.push_back({"empty user, port 0", in, [](const auto& n, const auto&) {
                       EXPECT_EQ(n.Username, "admin");
                       EXPECT_EQ(n.SSTPPort, 443);
                     }});
  }
  {
    UpdateInput in;
    in.SSTPPort = 65535;
    in.Password = "";
    // Enabled is not given, so monitoring keeps the state it was created with, which is off.
    in.Monitor = UpdateMonitorInput{.BaseIntervalSec = 60};
    steps.push_back(
        {"port 65535, password cleared, interval only", in, [](const auto& n, const auto& p) {
           EXPECT_EQ(n.SSTPPort, 65535);
           EXPECT_EQ(n.Password, "");
           EXPECT_FALSE(n.MonitorEnabled);
           EXPECT_EQ(p.BaseIntervalSec, 60);
         }});
  }
  {
    UpdateInput in;
    // The reverse of the step before: only the switch is given and the interval of 60 must
    // survive, so monitor fields are merged one by one. The node's own flag follows the policy's.
    in.Monitor = UpdateMonitorInput{.Enabled = true};
    steps.push_back({"monitor enabled", in, [](const auto& n, const auto& p) {
                       EXPECT_TRUE(n.MonitorEnabled);
                       EXPECT_TRUE(p.Enabled);
                       EXPECT_EQ(p.BaseIntervalSec, 60);
                     }});
  }
  std::int64_t version = 1;
  for (auto& step : steps) {
    // Each success raises the stored version by one, so the three steps send 1, 2 and 3.
    step.in.Version = version++;
    auto job = svc_.Update(ctx_, "sstp_office", step.in);
    ASSERT_TRUE(job) << step.name << ": " << job.error().Text();
    step.check(*s_.nodes->Get(ctx_, "sstp_office"), *s_.monitors->GetByNode(ctx_, "sstp_office"));
  }
}

TEST_F(CommandServiceTest, UpdateRefusals) {
  MustCreate(Office("office", "10.1.0.0/24"));
  MustCreate(Office("branch", "10.2.0.0/24"));
  // A case states a sentinel, a text or both. A null sentinel or an empty text means that this
  // part is not checked.
  struct Case {
    std::string name, node_id;
    UpdateInput in;
    const base::Error* sentinel;
    std::string text;
  } cases[] = {
      {"unknown node", "sstp_nowhere", {.Version = 1}, &repository::ErrNotFound, ""},
      {"stale version", "sstp_office", {.Version = 3}, &ErrVersionMismatch, ""},
      {"blank code", "sstp_office", {.Version = 1, .Code = "  "}, nullptr, ""},
      {"rename onto another node",
       "sstp_office",
       {.Version = 1, .Code = "Branch"},
       &ErrAlreadyExists,
       ""},
      {"password with a quote",
       "sstp_office",
       {.Version = 1, .Password = "a\"b"},
       nullptr,
       "password must be one word"},
      {"subnet with a blank",
       "sstp_office",
       {.Version = 1, .Route = UpdateRouteInput{.RemoteSubnet = "10.0.0.0/8 dev"}},
       nullptr,
       "remote_subnet must be one word"},
  };
  // Index 2 is the "blank code" case. A case inserted before it would shift the index, and the
  // text would land on the wrong one.
  cases[2].text = "code is required";
  for (const auto& c : cases) {
    auto job = svc_.Update(ctx_, c.node_id, c.in);
    ASSERT_FALSE(job) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(job.error(), *c.sentinel)) << c.name;
    }
    if (!c.text.empty()) {
      EXPECT_TRUE(job.error().Text().starts_with(c.text)) << c.name << ": " << job.error().Text();
    }
  }
  // Versions are the real proof. The status "pending_apply" is also what Create leaves, so by
  // itself it would not reveal a runtime record rewritten by a refused update.
  EXPECT_EQ(s_.nodes->Get(ctx_, "sstp_office")->Version, 1);
  EXPECT_EQ(s_.runtimes->GetByNode(ctx_, "sstp_office")->EffectiveStatus, "pending_apply");
  EXPECT_EQ(s_.runtimes->GetByNode(ctx_, "sstp_office")->Version, 1);
  EXPECT_EQ(JobCount(), 2u);
}

TEST_F(CommandServiceTest, RenameMovesEveryRecordAndRepointsNATRules) {
  MustCreate(Office("office", "10.10.0.0/24"));
  // Belongs to the node that is renamed, so its NodeID must follow. The second rule names another
  // node and must stay as it is.
  const domain::NATRule own_rule{.ID = "nat_patch_1",
                                 .NodeID = "sstp_office",
                                 .ExternalIP = "1.2.3.4",
                                 .ExternalPort = 554,
                                 .Protocol = "tcp",
                                 .Enabled = true,
                                 .Version = 1};
  const domain::NATRule other_rule{.ID = "nat_patch_2", .NodeID = "sstp_other", .Version = 1};
  ASSERT_TRUE(s_.nat_rules->Save(ctx_, own_rule));
  ASSERT_TRUE(s_.nat_rules->Save(ctx_, other_rule));

  // The id is derived from the code, so changing the code moves the node and its records from
  // sstp_office to sstp_branch.
  auto job = svc_.Update(ctx_, "sstp_office", {.Version = 1, .Code = "branch"});
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->TargetID, "sstp_branch");
  EXPECT_EQ(job->PreviousTargetID, "sstp_office");
  EXPECT_EQ(job->PreviousUnitName, "sstpOffice.service");
  ExpectNothingUnder("sstp_office");

  auto node = s_.nodes->Get(ctx_, "sstp_branch");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Code, "branch");
  // The version counts on from 1 to 2 instead of starting again, so the next update has to send 2.
  EXPECT_EQ(node->Version, 2);
  EXPECT_EQ(s_.services->GetByNode(ctx_, "sstp_branch")->SystemdUnitName, "sstpBranch.service");
  auto route = s_.routes->GetByNode(ctx_, "sstp_branch");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->ID, "sstp_branch:route");
  // The route keeps its subnet under the new id. As one subnet cannot be held twice, the old and
  // the new route cannot both stand.
  EXPECT_EQ(route->RemoteSubnet, "10.10.0.0/24");
  EXPECT_EQ(s_.monitors->GetByNode(ctx_, "sstp_branch")->ID, "sstp_branch:monitor");
  EXPECT_EQ(s_.runtimes->GetByNode(ctx_, "sstp_branch")->ID, "sstp_branch:runtime");

  auto moved = s_.nat_rules->Get(ctx_, "nat_patch_1");
  EXPECT_EQ(moved->NodeID, "sstp_branch");
  EXPECT_EQ(moved->Version, 2);
  EXPECT_EQ(s_.nat_rules->Get(ctx_, "nat_patch_2")->NodeID, "sstp_other");
  // The list is newest first, so this is the entry of the rename, and it names the new id.
  EXPECT_EQ(s_.audits->List(ctx_)->front().ObjectID, "sstp_branch");

  // A changed code that derives the same id is no rename.
  auto same = svc_.Update(ctx_, "sstp_branch", {.Version = 2, .Code = "sstp_branch"});
  ASSERT_TRUE(same) << same.error().Text();
  // The "sstp_" in the code is not doubled, so the id stays the same. The new code is still stored
  // as given.
  EXPECT_EQ(same->PreviousTargetID, "sstp_branch");
  EXPECT_EQ(s_.nodes->Get(ctx_, "sstp_branch")->Code, "sstp_branch");
}

// A cleared subnet removes the route instead of leaving the old one to be rendered (and, on a
// rename, orphaned under the old id where it would hold its subnet for ever).
TEST_F(CommandServiceTest, ClearingTheSubnetRemovesTheRoute) {
  MustCreate(Office("office", "10.10.0.0/24"));
  MustCreate(Office("depot", "10.20.0.0/24"));
  // A blank subnet that is given means "remove"; a subnet that is not given leaves the route
  // alone.
  const UpdateRouteInput cleared{.RemoteSubnet = " "};
  ASSERT_TRUE(svc_.Update(ctx_, "sstp_office", {.Version = 1, .Route = cleared}));
  // Clears and renames in one command, so the route has to vanish under the old id and must not
  // turn up under the new one.
  ASSERT_TRUE(svc_.Update(ctx_, "sstp_depot", {.Version = 1, .Code = "store", .Route = cleared}));
  for (std::string id : {"sstp_office", "sstp_depot", "sstp_store"}) {
    EXPECT_TRUE(Missing(s_.routes->GetByNode(ctx_, id))) << id;
  }
  // Both subnets are free again.
  MustCreate(Office("a", "10.10.0.0/24"));
  MustCreate(Office("b", "10.20.0.0/24"));
}

TEST_F(CommandServiceTest, ArchiveAndDeleteTakeOnlyTheirOwnMode) {
  MustCreate(Office("office"));
  // The mode has to match exactly, with no trimming and no folding of case, and an empty one
  // stands for the command's own mode. Archive refuses "delete" and Delete refuses "archive", so a
  // mixed-up call changes nothing.
  struct Case {
    bool archive;
    std::string mode;
    bool ok;
  } cases[] = {
      {true, "Archive", false}, {true, " archive", false}, {true, "delete", false},
      {false, "purge", false},  {false, "archive", false}, {false, "Delete", false},
      {true, "archive", true},  {true, "", true},          {false, "delete", true},
      {false, "", true},
  };
  // Raised on success only. Four of the cases succeed, so it ends at 5, and a refused case that
  // wrote the node would break the ones after it.
  std::int64_t version = 1;
  for (const auto& c : cases) {
    ArchiveInput in{.Version = version, .Mode = c.mode};
    auto job =
        c.archive ? svc_.Archive(ctx_, "sstp_office", in) : svc_.Delete(ctx_, "sstp_office", in);
    EXPECT_EQ(job.has_value(), c.ok) << c.archive << " " << c.mode;
    if (job) {
      ++version;
      EXPECT_EQ(job->JobType, c.archive ? "node.archive" : "node.delete");
    } else {
      EXPECT_TRUE(base::Is(job.error(), ErrInvalidMode)) << job.error().Text();
      EXPECT_EQ(job.error().Text(), "unsupported delete mode");
    }
  }
  // The node can still be read after two accepted deletes, because Delete only schedules the
  // removal.
  EXPECT_EQ(s_.nodes->Get(ctx_, "sstp_office")->Version, version);
}

TEST_F(CommandServiceTest, ArchiveMarksTheNodeAndKeepsItsRecords) {
  MustCreate(Office("office"));
  MustCreate(Office("bare", "10.99.0.0/24"));
  // Leaves a node without runtime state, to see what Archive does when that record is missing.
  ASSERT_TRUE(s_.runtimes->DeleteByNode(ctx_, "sstp_bare"));

  // The stored version is 1. A number ahead of it is refused just as an old one would be.
  auto stale = svc_.Archive(ctx_, "sstp_office", {.Version = 2});
  EXPECT_TRUE(!stale && base::Is(stale.error(), ErrVersionMismatch));
  auto job = svc_.Archive(ctx_, "sstp_office", {.Version = 1, .Mode = "archive"});
  ASSERT_TRUE(job) << job.error().Text();
  auto node = s_.nodes->Get(ctx_, "sstp_office");
  EXPECT_EQ(node->LifecycleStatus, "archived");
  // Compared with the clock and not with TestNow, as the two creates have moved the time on by 2
  // ms.
  EXPECT_EQ(node->DeletedAt, clock_->Now());
  auto runtime = s_.runtimes->GetByNode(ctx_, "sstp_office");
  EXPECT_EQ(runtime->EffectiveStatus, "archived");
  EXPECT_EQ(runtime->LastErrorCode, "archived");
  EXPECT_EQ(runtime->LastErrorMessage, "node archived from panel");
  EXPECT_TRUE(s_.services->GetByNode(ctx_, "sstp_office"));
  EXPECT_TRUE(s_.routes->GetByNode(ctx_, "sstp_office"));
  EXPECT_TRUE(s_.monitors->GetByNode(ctx_, "sstp_office"));

  ASSERT_TRUE(svc_.Archive(ctx_, "sstp_bare", {.Version = 1}));
  // Archive does not create the missing runtime state, whereas Delete does.
  EXPECT_TRUE(Missing(s_.runtimes->GetByNode(ctx_, "sstp_bare")));

  // The archived node keeps its id: the code cannot be taken again, the node can still change.
  auto again = svc_.Create(ctx_, Office("office", "10.50.0.0/24"));
  EXPECT_TRUE(!again && base::Is(again.error(), ErrAlreadyExists));
  // The archive raised the version to 2 and this update raises it to 3, which the delete after it
  // sends.
  UpdateInput in{.Version = 2};
  in.Description = "kept for the records";
  EXPECT_TRUE(svc_.Update(ctx_, "sstp_office", in));
  EXPECT_TRUE(svc_.Delete(ctx_, "sstp_office", {.Version = 3}));
}

TEST_F(CommandServiceTest, DeleteSchedulesTheRemoval) {
  MustCreate(Office("office"));
  MustCreate(Office("bare", "10.99.0.0/24"));
  // Takes away the second node's runtime state, so the loop covers both updating that record and
  // creating it.
  ASSERT_TRUE(s_.runtimes->DeleteByNode(ctx_, "sstp_bare"));

  auto unknown = svc_.Delete(ctx_, "sstp_nowhere", {.Version = 1});
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), repository::ErrNotFound));
  for (std::string id : {"sstp_office", "sstp_bare"}) {
    auto job = svc_.Delete(ctx_, id, {.Version = 1, .Mode = "delete"});
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_EQ(job->TargetID, id);
    auto node = s_.nodes->Get(ctx_, id);
    // The lifecycle status keeps the value from the create. The pending removal shows in the
    // runtime state and in the job.
    EXPECT_EQ(node->LifecycleStatus, "planned") << id;
    EXPECT_EQ(node->Version, 2) << id;
    auto runtime = s_.runtimes->GetByNode(ctx_, id);
    ASSERT_TRUE(runtime) << id;
    EXPECT_EQ(runtime->ID, id + ":runtime");
    EXPECT_EQ(runtime->EffectiveStatus, "pending_apply");
    EXPECT_EQ(runtime->LastErrorCode, "awaiting_delete");
  }
  // The version tells the two paths apart: the existing record went from 1 to 2, the one that was
  // missing was created at 1.
  EXPECT_EQ(s_.runtimes->GetByNode(ctx_, "sstp_office")->Version, 2);
  EXPECT_EQ(s_.runtimes->GetByNode(ctx_, "sstp_bare")->Version, 1);
}

}  // namespace
}  // namespace usecase::node
