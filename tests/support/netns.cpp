#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Meant for messages and records: nothing is quoted, so the text does not show where an argument
// containing blanks ends.
std::string joinWords(const std::string& name, const std::vector<std::string>& args) {
  std::string out = name;
  for (const std::string& a : args) out += " " + a;
  return out;
}

// `argv` must hold at least the program name. The command gets 30 seconds, so that a hanging tool
// cannot block the test run for good. On failure the error carries the command, the runner's error
// and the output.
base::Result<std::string> run(const std::vector<std::string>& argv, const std::string* input) {
  agent::ExecRunner runner;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // A null `input` means that none is given; a pointer to an empty string still goes through
  // RunInput.
  agent::CommandOutput out = input != nullptr ? runner.RunInput(ctx, *input, argv[0], args)
                                              : runner.Run(ctx, argv[0], args);
  if (!out.ok()) {
    return base::Error(joinWords(argv[0], args) + ": " + out.error->Text() + ": " + out.output);
  }
  return out.output;
}

}  // namespace

// An empty answer means that namespaces can be tried; other text is the reason to give for
// skipping a test.
std::string RootWhyNot() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  return "";
}

base::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  static std::atomic<int> counter{0};
  // A process that ended without deleting its namespaces leaves their names behind, and a later
  // process may get its pid: names already taken are passed over.
  std::string name;
  do {
    name = "hk" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  } while (std::filesystem::exists("/run/netns/" + name) && counter < 1000);
  RETURN_IF_ERROR(run({"ip", "netns", "add", name}, nullptr));
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", "lo", "up"}));
  return ns;
}

NetNamespace::~NetNamespace() {
  for (const std::string& dir : mounts_) {
    ::umount2(dir.c_str(), MNT_DETACH);
    // The error code form keeps remove from throwing inside a destructor. It deletes an empty
    // directory and leaves one with content alone.
    std::error_code ec;
    std::filesystem::remove(dir, ec);
  }
  (void)run({"ip", "netns", "del", name_}, nullptr);
}

// The arguments are passed on one by one without a shell, so quotes, globs and pipes have no
// special meaning in them.
base::Result<std::string> NetNamespace::Exec(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "netns", "exec", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, nullptr);
}

base::Result<std::string> NetNamespace::ExecInput(const std::string& input,
                                                  const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "netns", "exec", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, &input);
}

// Both ends stay in this namespace. Each has to be set up, because a veth end has no carrier while
// its peer is down.
base::Status NetNamespace::AddVethPair(const std::string& a, const std::string& b) const {
  RETURN_IF_ERROR(Exec({"ip", "link", "add", a, "type", "veth", "peer", "name", b}));
  RETURN_IF_ERROR(Exec({"ip", "link", "set", a, "up"}));
  RETURN_IF_ERROR(Exec({"ip", "link", "set", b, "up"}));
  return base::Ok();
}

base::Result<std::string> NetNamespace::MountSysfs(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // A sysfs mount shows the interfaces of the namespace of the task that mounts it; a thread of
  // our own enters the namespace for that and ends there.
  std::string error;
  // setns moves the calling thread alone, so the test's own thread keeps its namespace. The join
  // below makes it safe to share `error` and `dir` by reference.
  std::thread mounter([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = std::string("open netns: ") + std::strerror(errno);
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      error = std::string("setns: ") + std::strerror(errno);
    } else if (::mount("sysfs", dir.c_str(), "sysfs", 0, nullptr) != 0) {
      error = std::string("mount sysfs: ") + std::strerror(errno);
    }
    ::close(fd);
  });
  mounter.join();
  if (!error.empty()) return base::Error(error);
  // Noted after a successful mount, so the destructor unmounts just what was mounted here.
  mounts_.push_back(dir);
  return dir + "/class/net";
}

std::string NetNamespace::PacketFilter() const {
  auto saved = Exec({"iptables-save"});
  if (!saved) return "error: " + saved.error().Text();
  std::istringstream in(*saved);
  std::string line, out;
  while (std::getline(in, line)) {
    // The "#" lines of iptables-save contain the time of the dump, which would make two dumps of
    // the same rules differ.
    if (!line.starts_with("#")) out += line + "\n";
  }
  return out;
}

std::vector<std::string> NetnsRunner::wrap(const std::string& name,
                                           const std::vector<std::string>& args) {
  // Starts without "ip", which the callers pass as the program: "iw" with "dev" runs as "ip netns
  // exec <ns> iw dev".
  std::vector<std::string> argv{"netns", "exec", ns_, name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

agent::CommandOutput NetnsRunner::Run(const base::ContextPtr& ctx, const std::string& name,
                                      const std::vector<std::string>& args) {
  return exec_.Run(ctx, "ip", wrap(name, args));
}

agent::CommandOutput NetnsRunner::RunInput(const base::ContextPtr& ctx, std::string_view input,
                                           const std::string& name,
                                           const std::vector<std::string>& args) {
  return exec_.RunInput(ctx, input, "ip", wrap(name, args));
}

void RecordingRunner::record(const std::string& name, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(joinWords(name, args));
}

agent::CommandOutput RecordingRunner::Run(const base::ContextPtr& ctx, const std::string& name,
                                          const std::vector<std::string>& args) {
  // Recorded before the inner runner starts, so a command that fails or hangs is listed too. The
  // lock is released by then, and Calls() does not wait for the command.
  record(name, args);
  return inner_->Run(ctx, name, args);
}

agent::CommandOutput RecordingRunner::RunInput(const base::ContextPtr& ctx, std::string_view input,
                                               const std::string& name,
                                               const std::vector<std::string>& args) {
  // The input text is not recorded; the entry looks the same as one from Run.
  record(name, args);
  return inner_->RunInput(ctx, input, name, args);
}

std::vector<std::string> RecordingRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingRunner::Calls(std::string_view tool) const {
  std::vector<std::string> out;
  for (const std::string& c : Calls()) {
    // The added blank makes the match end with the word: "ip" finds "ip" and "ip link show" but
    // not "iptables-save".
    if (c == tool || c.starts_with(std::string(tool) + " ")) out.push_back(c);
  }
  return out;
}

void RecordingRunner::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Writes a script for code that starts a program by path. Arguments given to the launcher are not
// passed on; they belong in `program`, which the shell splits at blanks.
base::Status NetNamespace::WriteLauncher(const std::string& path,
                                         const std::string& program) const {
  {
    // The block closes the file before the launcher can be used, since Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream out(path);
    out << "#!/bin/sh\nexec ip netns exec " << name_ << " " << program << "\n";
    if (!out) return base::Error("write launcher " + path);
  }
  if (::chmod(path.c_str(), 0755) != 0) return base::Error("chmod launcher " + path);
  return base::Ok();
}

}  // namespace testsupport
