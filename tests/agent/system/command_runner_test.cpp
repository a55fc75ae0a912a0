#include "agent/system/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int countOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// True when this process has no child left, zombies included (waitpid would reap a zombie,
// which the check then reports).
bool noChildLeft() {
  errno = 0;
  pid_t p = ::waitpid(-1, nullptr, WNOHANG);
  return p == -1 && errno == ECHILD;
}

base::ContextPtr bg() { return base::Context::Background(); }

TEST(ExecRunnerTest, OutputAndStatusTable) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string want_output;
    std::string want_error;  // "" for success
  } cases[] = {
      // One pipe for both streams keeps the order in which they were written.
      {"merged in order",
       "sh",
       {"-c", "echo one; echo two >&2; echo three; echo four >&2"},
       "one\ntwo\nthree\nfour",
       ""},
      {"trimmed", "printf", {"  \n\t padded \n\n"}, "padded", ""},
      {"output kept on failure",
       "sh",
       {"-c", "echo inactive; exit 3"},
       "inactive",
       "exit status 3"},
      {"stderr kept on failure",
       "sh",
       {"-c", "echo bad rule >&2; exit 1"},
       "bad rule",
       "exit status 1"},
      {"signal", "sh", {"-c", "echo before; kill -9 $$"}, "before", "signal: killed"},
      {"arguments are not shell text", "echo", {"$HOME", "a;b", "`x`", "*"}, "$HOME a;b `x` *", ""},
      {"stdin is empty", "cat", {}, "", ""},
      {"missing program",
       "no-such-program-xyz",
       {},
       "",
       "start no-such-program-xyz: no such file or directory"},
      {"absolute path", "/bin/echo", {"abs"}, "abs", ""},
  };
  ExecRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutput out = runner.Run(bg(), c.program, c.args);
    EXPECT_EQ(out.output, c.want_output);
    if (c.want_error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error->Text();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error->Text(), c.want_error);
    }
  }
}

TEST(ExecRunnerTest, InputReachesStandardInput) {
  ExecRunner runner;
  CommandOutput echo = runner.RunInput(bg(), "*nat\n-A PREROUTING\nCOMMIT\n", "cat", {});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo.output, "*nat\n-A PREROUTING\nCOMMIT");

  CommandOutput counted = runner.RunInput(bg(), "a\nb\nc\n", "wc", {"-l"});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted.output, "3");

  // A program that never reads its input: neither a hang nor a SIGPIPE in this process.
  CommandOutput ignored = runner.RunInput(bg(), std::string(1 << 20, 'x'), "true", {});
  EXPECT_TRUE(ignored.ok());
  CommandOutput empty = runner.RunInput(bg(), "", "cat", {});
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.output, "");
}

// Input and output far larger than a pipe's buffer, moving at the same time: writing stdin while
// the program is blocked writing stdout must not deadlock.
TEST(ExecRunnerTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";  // ~2.3 MB
  ExecRunner runner;
  auto ctx = base::Context::WithTimeout(bg(), 60s);
  CommandOutput out = runner.RunInput(ctx, input, "cat", {});
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(out.output.size() + 1, input.size());
  EXPECT_TRUE(out.output + "\n" == input);

  // Both streams at once, larger than the pipe.
  CommandOutput both = runner.Run(ctx, "sh",
                                  {"-c",
                                   "head -c 3000000 /dev/zero | tr '\\0' a; head -c 5 /dev/zero "
                                   "| tr '\\0' b >&2"});
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both.output.size(), 3000005u);
  EXPECT_EQ(both.output.substr(2999998), "aabbbbb");
}

TEST(ExecRunnerTest, ContextEndKillsTheProgramPromptly) {
  ExecRunner runner;
  struct Case {
    std::string name;
    std::function<base::ContextPtr()> make;
    const base::Error* want;
  } cases[] = {
      {"cancel",
       [] {
         auto ctx = base::Context::WithCancel(base::Context::Background());
         std::thread([ctx] {
           std::this_thread::sleep_for(200ms);
           ctx->Cancel();
         }).detach();
         return ctx;
       },
       &base::ErrCanceled},
      {"deadline", [] { return base::Context::WithTimeout(base::Context::Background(), 200ms); },
       &base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    CommandOutput out = runner.Run(c.make(), "sh", {"-c", "echo started; exec sleep 30"});
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error->Is(*c.want)) << out.error->Text();
    EXPECT_TRUE(out.error->Text().starts_with("signal: killed: ")) << out.error->Text();
    EXPECT_EQ(out.output, "started");
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(noChildLeft());
  }
  // Feeding input does not shield a program from the kill either.
  auto ctx = base::Context::WithTimeout(bg(), 200ms);
  auto start = Clock::now();
  CommandOutput fed = runner.RunInput(ctx, std::string(1 << 20, 'x'), "sleep", {"30"});
  EXPECT_FALSE(fed.ok());
  EXPECT_LT(Clock::now() - start, 3s);

  // An already ended context starts nothing.
  auto done = base::Context::WithCancel(bg());
  done->Cancel();
  CommandOutput none = runner.Run(done, "sh", {"-c", "echo should-not-run"});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error->Is(base::ErrCanceled));
  EXPECT_EQ(none.output, "");
}

// A program that leaves a background child holding the output pipe: the call ends with the
// program, not with the grandchild.
TEST(ExecRunnerTest, GrandchildHoldingThePipeDoesNotHoldTheCall) {
  ExecRunner runner;
  auto start = Clock::now();
  CommandOutput out = runner.Run(bg(), "sh", {"-c", "sleep 5 & echo parent-done"});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.output, "parent-done");
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(ExecRunnerTest, NoDescriptorLeakNoZombieAndChildSeesOnlyStdio) {
  ExecRunner runner;
  runner.Run(bg(), "true", {});  // let one-time allocations (sanitizers, locale) happen first
  int before = countOpenFds();
  for (int i = 0; i < 20; ++i) {
    runner.Run(bg(), "sh", {"-c", "echo x; exit 2"});
    runner.RunInput(bg(), "in", "cat", {});
    runner.Run(bg(), "no-such-program-xyz", {});
    runner.Run(base::Context::WithTimeout(bg(), 10ms), "sleep", {"5"});
  }
  // A context's deadline thread may still hold a cancel callback (and its eventfd) for a moment
  // after the call returned; give it that moment, no more.
  for (int i = 0; i < 200 && countOpenFds() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(countOpenFds(), before);
  EXPECT_TRUE(noChildLeft());

  // A descriptor opened without O_CLOEXEC elsewhere in the process does not reach the program.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  CommandOutput fds = runner.Run(bg(), "ls", {"/proc/self/fd"});
  ::close(stray);
  ASSERT_TRUE(fds.ok());
  // 0, 1, 2 and the directory ls itself has open.
  EXPECT_EQ(fds.output, "0\n1\n2\n3");
}

}  // namespace
}  // namespace agent
