/*
 * Checks the text that Logger writes and the text that FormatDuration gives. One test calls
 * FormatLine directly with a fixed time, so the whole line can be compared. The next runs a Logger
 * over a sink and a FixedClock, with several threads sharing both.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(LogTest, LineFormatQuotesOnlyWhenNeeded) {
  Time t = Time::FromUnix(1773187200, 123'456'789);
  EXPECT_EQ(Logger::FormatLine(t, LogLevel::kInfo, "starting vpndeck",
                               {{"addr", ":8080"}, {"db_path", "./var/panel.db"}}),
            "time=2026-03-11T00:00:00.123Z level=INFO msg=\"starting vpndeck\" addr=:8080 "
            "db_path=./var/panel.db");
  // A value is quoted when it is empty or holds a space, an equals sign or a quote, and inner
  // quotes get a backslash. Numbers and booleans stay bare.
  EXPECT_EQ(Logger::FormatLine(t, LogLevel::kError, "x",
                               {{"err", Error("open storage: timeout")},
                                {"empty", ""},
                                {"eq", "a=b"},
                                {"quote", "say \"hi\""},
                                {"n", 42},
                                {"ok", true}}),
            "time=2026-03-11T00:00:00.123Z level=ERROR msg=x err=\"open storage: timeout\" "
            "empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" n=42 ok=true");
}

TEST(LogTest, DropsDebugAndKeepsLinesWholeAcrossThreads) {
  std::vector<std::string> lines;
  // The sink appends to a plain vector without a lock, so this test relies on the Logger calling
  // it for one line at a time.
  Logger log([&](std::string_view l) { lines.emplace_back(l); },
             std::make_shared<FixedClock>(Time::FromUnix(0)));
  log.Debug("hidden");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 100; ++j) log.Info("tick", {{"worker", i}, {"n", j}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // Threads interleave in any order, so only the common start is compared; rfind with position 0
    // matches at the start alone.
    ASSERT_EQ(l.rfind("time=1970-01-01T00:00:00.000Z level=INFO msg=tick worker=", 0), 0u) << l;
    ASSERT_EQ(l.back(), '\n');
  }
}

TEST(LogTest, DurationText) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::hours(2)), "2h0m0s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(-5)), "-5s");
}

}  // namespace
}  // namespace base
