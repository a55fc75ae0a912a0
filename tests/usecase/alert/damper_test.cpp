// The grace period and flap damping, on a timeline of downs and ups: what is told, when, and
// that a subject never gets more than one alert per grace period.
#include "usecase/alert/damper.h"

#include <gtest/gtest.h>

namespace usecase::alert {
namespace {

using std::chrono::seconds;
namespace kind = port::alert_kind;

const base::Time kT0 = base::Time::FromUnix(1773187200);
constexpr std::chrono::seconds kGrace(120);

// A timeline: at each second, downs and ups happen first, then what is due is collected.
struct Step {
  int at;
  char what;  // 'D' down, 'U' up, '.' only look
  std::string subject = "sstp_a";
};

port::Alert downAlert(const std::string& subject) {
  return {.Kind = std::string(subject == "uplink" ? kind::kUplinkDown : kind::kNodeDown),
          .NodeID = subject == "uplink" ? "" : subject,
          .Title = subject + " is down",
          .Message = "route_missing: route is gone"};
}
port::Alert upAlert(const std::string& subject) {
  return {.Kind = std::string(subject == "uplink" ? kind::kUplinkBack : kind::kNodeRecovered),
          .NodeID = subject == "uplink" ? "" : subject,
          .Title = subject + " recovered",
          .Message = "down for a while"};
}

// "<second>:<kind>[:<message>] " for every alert told, checking every second up to `until`.
std::string run(const std::vector<Step>& steps, int until, bool with_messages = false) {
  DownDamper d(kGrace);
  std::string out;
  size_t next = 0;
  for (int t = 0; t <= until; ++t) {
    const base::Time now = kT0.Add(seconds(t));
    for (; next < steps.size() && steps[next].at == t; ++next) {
      const Step& s = steps[next];
      if (s.what == 'D') d.Down(s.subject, now, downAlert(s.subject));
      if (s.what == 'U') d.Up(s.subject, now, upAlert(s.subject));
    }
    const std::optional<base::Time> due = d.NextDue();
    const std::vector<port::Alert> told = d.Due(now);
    // NextDue never lets an alert wait past its time.
    if (!told.empty()) {
      EXPECT_TRUE(due && *due <= now) << "at " << t;
    }
    for (const port::Alert& a : told) {
      out += std::to_string(t) + ":" + a.Kind;
      if (with_messages) out += ":" + a.Message;
      out += " ";
    }
  }
  return out;
}

TEST(DownDamperTest, Timelines) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int until;
    const char* want;
  } cases[] = {
      {"back within the grace period: nothing", {{0, 'D'}, {30, 'U'}}, 400, ""},
      {"down past it: told at its end", {{0, 'D'}}, 400, "120:node_down "},
      {"told down, then up: told up at once",
       {{0, 'D'}, {300, 'U'}},
       400,
       "120:node_down 300:node_recovered "},
      {"up soon after the down alert: the recovery waits for the grace period",
       {{0, 'D'}, {130, 'U'}},
       400,
       "120:node_down 240:node_recovered "},
      {"flapping and up at the end: one flapping alert",
       {{0, 'D'}, {10, 'U'}, {20, 'D'}, {30, 'U'}, {40, 'D'}, {50, 'U'}},
       400,
       "120:node_flapping "},
      {"flapping and down at the end: one down alert",
       {{0, 'D'}, {10, 'U'}, {20, 'D'}, {30, 'U'}, {40, 'D'}},
       400,
       "120:node_down "},
      {"a never heard subject coming up: nothing", {{5, 'U'}}, 400, ""},
      {"the uplink flaps too",
       {{0, 'D', "uplink"}, {5, 'U', "uplink"}, {6, 'D', "uplink"}, {7, 'U', "uplink"}},
       400,
       "120:uplink_flapping "},
      {"subjects apart",
       {{0, 'D', "sstp_a"}, {60, 'D', "sstp_b"}, {70, 'U', "sstp_b"}},
       400,
       "120:node_down "},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.steps, c.until), c.want) << c.name;
}

// Down and up every 10 s for 20 minutes: about one alert per grace period, never two within one.
TEST(DownDamperTest, AFlappingNodeIsToldOncePerGracePeriod) {
  std::vector<Step> steps;
  for (int t = 0; t < 1200; t += 20) {
    steps.push_back({t, 'D'});
    steps.push_back({t + 10, 'U'});
  }
  const std::string told = run(steps, 1300);
  std::vector<int> times;
  for (size_t at = 0; at < told.size();) {
    times.push_back(std::stoi(told.substr(at)));
    at = told.find(' ', at) + 1;
  }
  ASSERT_GE(times.size(), 5u) << told;
  EXPECT_LE(times.size(), 11u) << told;  // 1,200 s / 120 s
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 120) << told;
  }
  EXPECT_EQ(times.front(), 120) << "the first at the end of the first grace period";
}

TEST(DownDamperTest, MessagesSayHowOftenItWentDown) {
  EXPECT_EQ(run({{0, 'D'}, {10, 'U'}, {20, 'D'}}, 200, true),
            "120:node_down:route_missing: route is gone (went down 2 times in 2m0s) ");
  EXPECT_EQ(run({{0, 'D'}, {10, 'U'}, {20, 'D'}, {30, 'U'}}, 200, true),
            "120:node_flapping:went down 2 times in 2m0s and is up now; last: route_missing: "
            "route is gone ");
}

TEST(DownDamperTest, NextDueTellsWhenToLookAgain) {
  DownDamper d(kGrace);
  EXPECT_FALSE(d.NextDue());
  d.Down("sstp_a", kT0, downAlert("sstp_a"));
  EXPECT_EQ(d.NextDue(), kT0.Add(kGrace));
  EXPECT_TRUE(d.Due(kT0.Add(seconds(119))).empty());
  ASSERT_EQ(d.Due(kT0.Add(kGrace)).size(), 1u);
  EXPECT_FALSE(d.NextDue()) << "told down and still down: nothing waits";
  d.Up("sstp_a", kT0.Add(seconds(125)), upAlert("sstp_a"));
  EXPECT_EQ(d.NextDue(), kT0.Add(seconds(240)));
}

}  // namespace
}  // namespace usecase::alert
