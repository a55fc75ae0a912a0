// access_bench: the host-acting executor's apply-network-access with 1,000 live subnets in
// "nat" mode on the real iptables, inside a network namespace that the bench creates and
// removes (an uplink with the default route, the shared interface, its own sysfs). Printed per
// apply: the time, the tool runs and the rules in the managed chains afterwards; the first apply
// builds the chains, the ones after it rebuild them. Beside it the peer measured in the same
// run: one bare `iptables-restore --noflush` of the same chains, which is what the tool alone
// costs, and the apply's time as a ratio of it. With --per-rule also the old way once: the same
// rules appended by one `iptables` run each. Needs root. Run on demand:
//   build/release/bin/access_bench [--per-rule]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/system/access_chains.h"
#include "agent/system/access_executor.h"
#include "base/strings.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kSubnets = 1000;
constexpr int kApplies = 5;
constexpr double kGoalMs = 500;

// Passes every run on and counts it.
class CountingRunner final : public agent::CommandRunner {
 public:
  explicit CountingRunner(std::shared_ptr<agent::CommandRunner> inner) : inner_(std::move(inner)) {}
  agent::CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                           const std::vector<std::string>& args) override {
    ++runs;
    return inner_->Run(ctx, name, args);
  }
  agent::CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                                const std::string& name,
                                const std::vector<std::string>& args) override {
    ++runs;
    return inner_->RunInput(ctx, input, name, args);
  }
  std::atomic<long> runs{0};

 private:
  std::shared_ptr<agent::CommandRunner> inner_;
};

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The "-A" lines of the managed chains in the namespace's packet filter.
long managedRules(const testsupport::NetNamespace& ns) {
  long n = 0;
  for (const std::string& line : base::Split(ns.PacketFilter(), "\n")) {
    if (line.starts_with("-A SSTP_ACCESS_")) ++n;
  }
  return n;
}

bool setUp(testsupport::NetNamespace& ns) {
  for (auto [a, b] : {std::pair{"wan0", "wan0peer"}, std::pair{"lan0", "lan0peer"}}) {
    if (auto st = ns.AddVethPair(a, b); !st) {
      std::fprintf(stderr, "veth %s: %s\n", a, st.error().Text().c_str());
      return false;
    }
  }
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "addr", "add", "192.0.2.2/24", "dev", "wan0"},
        std::vector<std::string>{"ip", "route", "add", "default", "via", "192.0.2.1", "dev",
                                 "wan0"}}) {
    if (auto out = ns.Exec(cmd); !out) {
      std::fprintf(stderr, "%s\n", out.error().Text().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool per_rule = argc > 1 && std::string(argv[1]) == "--per-rule";
  if (std::string why = testsupport::RootWhyNot(); !why.empty()) {
    std::fprintf(stderr, "access_bench needs a network namespace: %s\n", why.c_str());
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("access-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  {
    auto created = testsupport::NetNamespace::Create();
    if (!created) {
      std::fprintf(stderr, "namespace: %s\n", created.error().Text().c_str());
      return 1;
    }
    std::unique_ptr<testsupport::NetNamespace> ns = std::move(*created);
    auto sys = setUp(*ns) ? ns->MountSysfs((dir / "sys").string())
                          : base::Result<std::string>(base::Error("set-up failed"));
    if (!sys) {
      std::fprintf(stderr, "%s\n", sys.error().Text().c_str());
      return 1;
    }
    auto in_ns = std::make_shared<testsupport::NetnsRunner>(ns->name());
    auto runner = std::make_shared<CountingRunner>(in_ns);
    agent::SystemAccessExecutor access(
        agent::SystemExecutorConfig{.ManagedStateDir = (dir / "state").string(),
                                    .SysClassNetDir = *sys},
        runner);

    std::vector<std::string> subnets;
    for (int i = 0; i < kSubnets; ++i) {
      subnets.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24");
    }
    protocol::ApplyNetworkAccessPayload payload{.enabled = true,
                                                .interface_name = "lan0",
                                                .mode = "nat",
                                                .allowed_subnets = subnets,
                                                .snapshot_before_id = "bench"};
    auto ctx = base::Context::Background();

    std::printf("apply-network-access, %d subnets, nat mode, real iptables in a namespace\n",
                kSubnets);
    std::printf("%-8s %10s %10s %14s\n", "apply", "ms", "tool_runs", "managed_rules");
    std::vector<double> rebuilds;
    for (int i = 0; i < kApplies; ++i) {
      runner->runs = 0;
      auto t0 = Clock::now();
      auto r = access.ApplyNetworkAccess(ctx, payload);
      double ms = msSince(t0);
      if (!r) {
        std::printf("%-8d failed: %s\n", i + 1, r.error().Text().c_str());
        rc = 1;
        break;
      }
      if (i > 0) rebuilds.push_back(ms);
      std::printf("%-8s %10.1f %10ld %14ld\n", i == 0 ? "first" : std::to_string(i + 1).c_str(), ms,
                  runner->runs.load(), managedRules(*ns));
    }

    // The peer: the same chains loaded by the tool alone, over the packet filter as it is now.
    std::vector<std::string> uplinks{"wan0"};
    auto text = agent::accessChainsText(
        {.interface_name = "lan0", .subnets = subnets, .uplinks = uplinks, .nat = true},
        ns->PacketFilter());
    std::vector<double> bare;
    for (int i = 0; text && i < kApplies; ++i) {
      auto t0 = Clock::now();
      auto out = in_ns->RunInput(ctx, text->text, "iptables-restore", {"--noflush"});
      bare.push_back(msSince(t0));
      if (!out.ok()) {
        std::printf("bare restore failed: %s\n", out.output.c_str());
        rc = 1;
        break;
      }
    }
    if (!rebuilds.empty() && !bare.empty()) {
      std::sort(rebuilds.begin(), rebuilds.end());
      std::sort(bare.begin(), bare.end());
      const double apply_p50 = rebuilds[rebuilds.size() / 2];
      const double bare_p50 = bare[bare.size() / 2];
      std::printf(
          "rebuild p50 %.1f ms (goal <= %.0f: %s); bare iptables-restore p50 %.1f ms; "
          "apply/bare %.2f\n",
          apply_p50, kGoalMs, apply_p50 <= kGoalMs ? "met" : "missed", bare_p50,
          apply_p50 / bare_p50);
    }

    if (per_rule && text) {
      // The old way: the empty chains, then one iptables run per rule line of the same text.
      for (const std::vector<std::string>& flush :
           {std::vector<std::string>{"iptables", "-F", "SSTP_ACCESS_FORWARD"},
            std::vector<std::string>{"iptables", "-t", "mangle", "-F", "SSTP_ACCESS_MSS"},
            std::vector<std::string>{"iptables", "-t", "nat", "-F", "SSTP_ACCESS_NAT"}}) {
        if (auto out = ns->Exec(flush); !out) std::printf("%s\n", out.error().Text().c_str());
      }
      std::string table;
      long runs = 0;
      auto t0 = Clock::now();
      for (const std::string& line : base::Split(text->text, "\n")) {
        if (line.starts_with("*")) table = line.substr(1);
        if (!line.starts_with("-A ")) continue;
        std::vector<std::string> args{"-t", table};
        for (std::string& word : base::Fields(line)) args.push_back(std::move(word));
        ++runs;
        if (auto out = in_ns->Run(ctx, "iptables", args); !out.ok()) {
          std::printf("per-rule append failed: %s\n", out.output.c_str());
          rc = 1;
          break;
        }
      }
      std::printf("per-rule peer: %.1f ms, %ld tool runs, %ld managed rules\n", msSince(t0), runs,
                  managedRules(*ns));
    }
  }  // the namespace and its mounts go here
  fs::remove_all(dir);
  return rc;
}
