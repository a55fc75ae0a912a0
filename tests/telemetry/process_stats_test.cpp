#include "telemetry/process_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace telemetry {
namespace {

namespace fs = std::filesystem;

class ProcessStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telemetry-proc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "self" / "fd");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  fs::path dir_;
};

// A command name with blanks and parentheses, as a process may name itself.
TEST_F(ProcessStatsTest, ReadsTheKernelsFields) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string stat = "4242 (vp (n) deck) S 1 4242 4242 0 -1 4194560 100 0 0 0 ";
  stat += std::to_string(3 * ticks) + " " + std::to_string(ticks) + " ";  // utime, stime
  stat += "0 0 20 0 9 0 ";                                                // fields 16 to 21
  stat += std::to_string(50 * ticks) + " 123456 ";                        // starttime, vsize
  stat += "300 18446744073709551615 1 1 0 0 0 0 0 0 0\n";                 // rss, ...
  Write("self/stat", stat);
  Write("stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 9\n");
  for (const char* fd : {"0", "1", "2", "7"}) Write(std::string("self/fd/") + fd, "");
  auto s = ReadProcessStats(dir_.string());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->resident_bytes, 300u * static_cast<std::uint64_t>(page));
  EXPECT_DOUBLE_EQ(s->cpu_seconds, 4);
  EXPECT_DOUBLE_EQ(s->start_time_seconds, 1700000050);
  EXPECT_EQ(s->open_fds, 4u);
}

TEST_F(ProcessStatsTest, FilesNotInTheKernelsFormat) {
  struct Case {
    const char* stat;
    const char* proc_stat;
    const char* error;
  } cases[] = {
      {nullptr, "btime 1\n", "read "},
      {"4242 no-parenthesis S 1\n", "btime 1\n", "no command name"},
      {"4242 (x) S 1 2\n", "btime 1\n", "too few fields"},
      {"4242 (x) S 1 1 1 0 -1 0 0 0 0 0 zz 1 0 0 20 0 1 0 5 1 3 1\n", "btime 1\n", "not a number"},
      {"4242 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1 3 1\n", "cpu 1 2 3\n", "no btime"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ / "self" / "stat");
    if (c.stat != nullptr) Write("self/stat", c.stat);
    Write("stat", c.proc_stat);
    auto s = ReadProcessStats(dir_.string());
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
}

TEST(ProcessStatsOfThisProcessTest, AreThisProcesssOwn) {
  auto s = ReadProcessStats();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_GT(s->resident_bytes, 1u << 20);
  EXPECT_GE(s->open_fds, 3u);  // standard input, output and error at least
  EXPECT_GE(s->max_fds, s->open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(s->start_time_seconds, now + 1);
  EXPECT_GT(s->start_time_seconds, now - 3600);  // this test started within the hour
}

}  // namespace
}  // namespace telemetry
