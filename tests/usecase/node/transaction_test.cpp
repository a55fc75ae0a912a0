// Every node command writes its records in one store transaction. Each scenario runs once to
// count its writes, then once per write with that write failing: the command must fail with the
// injected error and the store must hold exactly what it held before, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "storage/repository/errors.h"
#include "support/store_env.h"
#include "usecase/node/action_service.h"
#include "usecase/node/bootstrap_service.h"
#include "usecase/node/command_service.h"

namespace usecase::node {
namespace {

using testsupport::StoreEnv;

// Seed and run are functions because they are repeated on a fresh store for the counting pass and
// again for each failing write.
struct Scenario {
  std::string name;
  std::function<void(StoreEnv&)> seed;
  std::function<base::Status(StoreEnv&)> run;
};

// Drops the job and keeps the error, so commands that return a job fit the same signature as the
// one that returns a plain status.
base::Status asStatus(const base::Result<domain::Job>& job) {
  if (job) return base::Ok();
  return base::Fail(job.error());
}

// Code and subnet are the parts that vary between nodes. The code "office" yields the node id
// "sstp_office", which the scenarios use.
CreateInput office(std::string code, std::string subnet) {
  CreateInput in;
  in.Code = std::move(code);
  in.DisplayName = "Office";
  in.Host = "vpn.example.net";
  in.Password = "s3cret";
  in.Route.RemoteSubnet = std::move(subnet);
  in.Route.RemoteGateway = "10.10.0.1";
  return in;
}

// Two nodes, one of them with two port forwards, as the commands below expect them.
void seedTwoNodes(StoreEnv& env) {
  CommandService svc(env.store, testsupport::TestClock());
  ASSERT_TRUE(svc.Create(base::Context::Background(), office("office", "10.10.0.0/24")));
  // The second node is created one second later, so the two do not share a creation time.
  auto later =
      std::make_shared<base::FixedClock>(testsupport::TestNow().Add(std::chrono::seconds(1)));
  ASSERT_TRUE(CommandService(env.store, later)
                  .Create(base::Context::Background(), office("depot", "10.20.0.0/24")));
  for (const char* id : {"nat_patch_1", "nat_patch_2"}) {
    // The rules hang on sstp_office, the node that is renamed, archived and deleted below, so
    // those commands meet a node with dependent records.
    ASSERT_TRUE(env.nat_rules->Save(base::Context::Background(),
                                    {.ID = id, .NodeID = "sstp_office", .Version = 1}));
  }
}

std::vector<Scenario> scenarios() {
  // The commands run an hour after the seeding, so a timestamp that survives a failed command
  // shows up in the dump.
  auto clock = [] {
    return std::make_shared<base::FixedClock>(testsupport::TestNow().Add(std::chrono::hours(1)));
  };
  // The lambdas are called after this function has returned. They copy the context and the clock
  // maker; capturing by reference would leave them dangling.
  auto ctx = base::Context::Background();
  return {
      {"create", seedTwoNodes,
       [=](StoreEnv& e) {
         return asStatus(
             CommandService(e.store, clock()).Create(ctx, office("lab", "10.30.0.0/24")));
       }},
      {"update without rename", seedTwoNodes,
       [=](StoreEnv& e) {
         // Version 1 is what a freshly created node has. Name, route and monitor change together,
         // to spread the command over several writes.
         UpdateInput in{.Version = 1, .DisplayName = "Head office"};
         in.Route = UpdateRouteInput{.RemoteSubnet = "10.11.0.0/24"};
         in.Monitor = UpdateMonitorInput{.Enabled = true};
         return asStatus(CommandService(e.store, clock()).Update(ctx, "sstp_office", in));
       }},
      {"update with rename", seedTwoNodes,
       [=](StoreEnv& e) {
         return asStatus(CommandService(e.store, clock())
                             .Update(ctx, "sstp_office", {.Version = 1, .Code = "branch"}));
       }},
      {"update clearing the subnet", seedTwoNodes,
       [=](StoreEnv& e) {
         UpdateInput in{.Version = 1};
         // A route that is present with an empty subnet asks for clearing; leaving the route
         // unset, as the rename does, is a different request.
         in.Route = UpdateRouteInput{.RemoteSubnet = ""};
         return asStatus(CommandService(e.store, clock()).Update(ctx, "sstp_depot", in));
       }},
      {"archive", seedTwoNodes,
       [=](StoreEnv& e) {
         return asStatus(
             CommandService(e.store, clock()).Archive(ctx, "sstp_office", {.Version = 1}));
       }},
      {"delete", seedTwoNodes,
       [=](StoreEnv& e) {
         return asStatus(
             CommandService(e.store, clock()).Delete(ctx, "sstp_office", {.Version = 1}));
       }},
      {"stop", seedTwoNodes,
       [=](StoreEnv& e) {
         return asStatus(ActionService(e.store, clock()).Stop(ctx, "sstp_office"));
       }},
      {"start", seedTwoNodes,
       [=](StoreEnv& e) {
         return asStatus(ActionService(e.store, clock()).Start(ctx, "sstp_depot"));
       }},
      {"seed from discovery", [](StoreEnv&) {},
       [=](StoreEnv& e) {
         // The file lies in the directory of the store under test and is written again on each
         // run. The stream is a temporary that closes at the end of its statement, so the content
         // is on disk before the service reads it.
         std::string path = e.dir.File("inventory.json");
         std::ofstream(path) << R"({"services":[
           {"service_name":"sstpA.service","host":"a","route_network":"10.1.0.0/24"},
           {"service_name":"sstpB.service","host":"b","route_network":"10.2.0.0/24"}]})";
         return BootstrapService(e.store, clock()).SeedFromDiscoveryIfEmpty(ctx, path);
       }},
  };
}

TEST(TransactionTest, AFailedWriteLeavesTheStoreAsItWas) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    long writes = 0;
    {
      StoreEnv env;
      sc.seed(env);
      // The seeding has already written, so the difference between two readings counts the command
      // alone.
      const long before = env.store->Writes();
      ASSERT_TRUE(sc.run(env));
      writes = env.store->Writes() - before;
    }
    // With no writes the loop below would test nothing, and with a single write there would be no
    // earlier one to undo.
    ASSERT_GT(writes, 1);
    for (long k = 0; k < writes; ++k) {
      SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes) + " fails");
      StoreEnv env;
      sc.seed(env);
      const auto before = env.Dump();
      // Armed after the seeding and the dump, so k = 0 is the first write of the command. A
      // command with five writes is tried with k from 0 to 4, each on its own store.
      env.store->FailWriteAt(k);
      base::Status st = sc.run(env);
      ASSERT_FALSE(st);
      // Checking for the injected error keeps a command refused for another reason from passing as
      // a rollback.
      EXPECT_TRUE(base::Is(st.error(), testsupport::ErrInjected)) << st.error().Text();
      EXPECT_EQ(env.Dump(), before);
      // The same command goes through once the store writes again.
      env.store->FailWriteAt(-1);
      // This runs on the same store, with the same expected version 1, so it also shows that the
      // failed attempt did not advance the version.
      EXPECT_TRUE(sc.run(env));
    }
  }
}

}  // namespace
}  // namespace usecase::node
