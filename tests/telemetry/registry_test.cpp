#include "telemetry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace telemetry {
namespace {

std::string text(const Registry& r) {
  std::string out;
  r.WriteText(out);
  return out;
}

TEST(RegistryTest, WritesEachKindInTheTextFormat) {
  Registry r;
  Counter& dropped = r.AddCounter("vpndeck_alerts_dropped_total", "Alerts dropped.");
  Gauge& queued = r.AddGauge("vpndeck_alerts_queued", "Alerts waiting.");
  auto& calls = r.AddCounterFamily("calls_total", "Calls.", {"command", "code"});
  Histogram& commits = r.AddHistogram("commit_seconds", "Commits.", {0.001, 0.01, 1});
  dropped.Inc();
  dropped.Inc(2);
  queued.Set(5);
  queued.Add(-1.5);
  calls.With({"list-nodes", "transport"}).Inc();
  calls.With({"apply-nat", "iptables_error"}).Inc(4);
  calls.With({"list-nodes", "transport"}).Inc();
  commits.Observe(0.001);  // on the bound: in its bucket
  commits.Observe(0.005);
  commits.Observe(2);  // beyond every bound: +Inf only
  EXPECT_EQ(text(r),
            "# HELP vpndeck_alerts_dropped_total Alerts dropped.\n"
            "# TYPE vpndeck_alerts_dropped_total counter\n"
            "vpndeck_alerts_dropped_total 3\n"
            "# HELP vpndeck_alerts_queued Alerts waiting.\n"
            "# TYPE vpndeck_alerts_queued gauge\n"
            "vpndeck_alerts_queued 3.5\n"
            "# HELP calls_total Calls.\n"
            "# TYPE calls_total counter\n"
            "calls_total{command=\"apply-nat\",code=\"iptables_error\"} 4\n"
            "calls_total{command=\"list-nodes\",code=\"transport\"} 2\n"
            "# HELP commit_seconds Commits.\n"
            "# TYPE commit_seconds histogram\n"
            "commit_seconds_bucket{le=\"0.001\"} 1\n"
            "commit_seconds_bucket{le=\"0.01\"} 2\n"
            "commit_seconds_bucket{le=\"1\"} 2\n"
            "commit_seconds_bucket{le=\"+Inf\"} 3\n"
            "commit_seconds_sum 2.006\n"
            "commit_seconds_count 3\n");
}

TEST(RegistryTest, LabelledHistogramsAndEscapedValues) {
  Registry r;
  auto& h = r.AddHistogramFamily("d_seconds", "D.", {"route"}, {0.5});
  h.With({"/a/\"{x}\"\n"}).ObserveDuration(std::chrono::milliseconds(250));
  EXPECT_EQ(text(r),
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"/a/\\\"{x}\\\"\\n\",le=\"0.5\"} 1\n"
            "d_seconds_bucket{route=\"/a/\\\"{x}\\\"\\n\",le=\"+Inf\"} 1\n"
            "d_seconds_sum{route=\"/a/\\\"{x}\\\"\\n\"} 0.25\n"
            "d_seconds_count{route=\"/a/\\\"{x}\\\"\\n\"} 1\n");
}

TEST(RegistryTest, ALabelledFamilyWithoutChildrenWritesItsHeaderOnly) {
  Registry r;
  r.AddCounterFamily("errors_total", "Errors.", {"code"});
  EXPECT_EQ(text(r), "# HELP errors_total Errors.\n# TYPE errors_total counter\n");
}

TEST(RegistryTest, RegisteringAgainGivesTheSameMetric) {
  Registry r;
  Counter& a = r.AddCounter("x_total", "X.");
  Counter& b = r.AddCounter("x_total", "X, said again.");
  EXPECT_EQ(&a, &b);
  auto& f = r.AddHistogramFamily("h", "H.", {"type"}, {1, 2});
  EXPECT_EQ(&f, &r.AddHistogramFamily("h", "H.", {"type"}, {1, 2}));
  EXPECT_EQ(&f.With({"a"}), &f.With({"a"}));
  EXPECT_NE(&f.With({"a"}), &f.With({"b"}));
}

TEST(RegistryDeathTest, MisuseAborts) {
  Registry r;
  r.AddCounter("x_total", "X.");
  r.AddHistogramFamily("h", "H.", {"type"}, {1, 2});
  EXPECT_DEATH(r.AddGauge("x_total", "X."), "registered twice");
  EXPECT_DEATH(r.AddCounterFamily("x_total", "X.", {"code"}), "registered twice");
  EXPECT_DEATH(r.AddHistogramFamily("h", "H.", {"type"}, {1, 3}), "registered twice");
  EXPECT_DEATH(r.AddCounter("bad-name", "."), "not a valid metric name");
  EXPECT_DEATH(r.AddCounterFamily("y_total", ".", {"__reserved"}), "not a valid label name");
  EXPECT_DEATH(r.AddHistogramFamily("z", ".", {"le"}, {1}), "cannot label le");
  EXPECT_DEATH(r.AddHistogram("w", ".", {2, 1}), "ascending");
  auto& f = r.AddCounterFamily("v_total", ".", {"a", "b"});
  EXPECT_DEATH(f.With({"only one"}), "wrong number of label values");
}

// Children made while other threads count through the ones already there: every increment
// lands, and each label set is one child.
TEST(RegistryTest, ConcurrentCountingAcrossNewLabelSets) {
  Registry r;
  auto& f = r.AddCounterFamily("n_total", "N.", {"k"});
  auto& h = r.AddHistogramFamily("t_seconds", "T.", {"k"}, {0.5});
  constexpr int kThreads = 8, kRounds = 2000, kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "k" + std::to_string((i * 7 + t) % kKeys);
        f.With({key}).Inc();
        h.With({key}).Observe(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (int k = 0; k < kKeys; ++k) total += f.With({"k" + std::to_string(k)}).Value();
  EXPECT_EQ(total, std::uint64_t{kThreads} * kRounds);
  std::uint64_t observed = 0;
  for (int k = 0; k < kKeys; ++k)
    observed += h.With({"k" + std::to_string(k)}).Read().cumulative.back();
  EXPECT_EQ(observed, std::uint64_t{kThreads} * kRounds);
  const std::string out = text(r);
  size_t lines = 0;
  for (size_t at = out.find("n_total{"); at != std::string::npos;
       at = out.find("n_total{", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kKeys});
}

}  // namespace
}  // namespace telemetry
