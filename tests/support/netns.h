// Network namespaces that tests create and remove themselves, so that the real packet-filter
// tools and `ip` can be run without touching the machine's own network. Creating one needs root
// (CAP_SYS_ADMIN and CAP_NET_ADMIN); tests skip when RootWhyNot() gives a reason.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/system/command_runner.h"
#include "base/result.h"

namespace testsupport {

// Empty when this process may create namespaces; otherwise why not.
std::string RootWhyNot();

class NetNamespace {
 public:
  // A fresh namespace "hk<pid>-<n>" with its loopback up.
  static base::Result<std::unique_ptr<NetNamespace>> Create();
  // Unmounts what MountSysfs mounted and deletes the namespace with its interfaces.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Runs `args` inside the namespace; the output, or an error that includes it.
  base::Result<std::string> Exec(const std::vector<std::string>& args) const;
  // Runs a tool inside with `input` on its standard input.
  base::Result<std::string> ExecInput(const std::string& input,
                                      const std::vector<std::string>& args) const;
  // Adds a veth pair with both ends inside the namespace, both up.
  base::Status AddVethPair(const std::string& a, const std::string& b) const;
  // Mounts the namespace's own sysfs at `dir` (created) and gives its "class/net" directory.
  base::Result<std::string> MountSysfs(const std::string& dir);
  // The namespace's packet filter as iptables-save prints it, without its comment lines.
  std::string PacketFilter() const;
  // Writes an executable script at `path` that runs `program` inside the namespace, so that a
  // ChildProcess can start it there with the environment it is given.
  base::Status WriteLauncher(const std::string& path, const std::string& program) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::vector<std::string> mounts_;
};

// Starts every tool inside a namespace through "ip netns exec <name>".
class NetnsRunner final : public agent::CommandRunner {
 public:
  explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
  agent::CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                           const std::vector<std::string>& args) override;
  agent::CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                                const std::string& name,
                                const std::vector<std::string>& args) override;

 private:
  std::vector<std::string> wrap(const std::string& name, const std::vector<std::string>& args);
  std::string ns_;
  agent::ExecRunner exec_;
};

// Passes every call on and remembers it ("iptables -t nat -N X"), in order.
class RecordingRunner final : public agent::CommandRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<agent::CommandRunner> inner)
      : inner_(std::move(inner)) {}
  agent::CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                           const std::vector<std::string>& args) override;
  agent::CommandOutput RunInput(const base::ContextPtr& ctx, std::string_view input,
                                const std::string& name,
                                const std::vector<std::string>& args) override;
  std::vector<std::string> Calls() const;
  // Only the calls of one tool.
  std::vector<std::string> Calls(std::string_view tool) const;
  void Clear();

 private:
  void record(const std::string& name, const std::vector<std::string>& args);
  std::shared_ptr<agent::CommandRunner> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
