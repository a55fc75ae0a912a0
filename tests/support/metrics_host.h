// A host for the metrics tests: answers list-nodes and get-host-metrics with what the test set,
// counts both reads, and can be taken down. The metrics page changes nothing on the host, so
// every other call fails.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "usecase/port/host.h"

namespace testsupport {

class MetricsHost final : public usecase::port::NodeHost, public usecase::port::HostStatus {
 public:
  void SetNodes(std::vector<domain::LiveNode> nodes);
  void SetMetrics(domain::HostMetrics metrics);
  // While down, both reads fail with "host unreachable".
  void SetDown(bool down);
  int NodeLists() const { return node_lists_.load(); }
  int MetricsReads() const { return metrics_reads_.load(); }

  base::Result<std::vector<domain::LiveNode>> ListNodes(const usecase::port::Ctx&,
                                                        const std::string&) override;
  base::Result<domain::HostMetrics> GetHostMetrics(const usecase::port::Ctx&,
                                                   const std::string&) override;
  base::Result<usecase::port::AgentHealth> Health(const usecase::port::Ctx&) override;

  base::Result<domain::NodeLogs> GetNodeLogs(const usecase::port::Ctx&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&, std::int64_t) override;
  base::Result<domain::NodeUnitStatus> RunNodeCheck(const usecase::port::Ctx&, const std::string&,
                                                    const std::string&,
                                                    const std::string&) override;
  base::Result<domain::NodeUnitStatus> ControlNodeService(const usecase::port::Ctx&,
                                                          const std::string&, const std::string&,
                                                          const std::string&,
                                                          const std::string&) override;
  base::Result<domain::NodeUnitStatus> CreateNode(const usecase::port::Ctx&, const std::string&,
                                                  const domain::NodeUnitChange&) override;
  base::Result<domain::NodeUnitStatus> UpdateNode(const usecase::port::Ctx&, const std::string&,
                                                  const domain::NodeUnitChange&) override;
  base::Result<domain::NodeUnitStatus> DeleteNode(const usecase::port::Ctx&, const std::string&,
                                                  const std::string&, const std::string&) override;

 private:
  mutable std::mutex mu_;
  std::vector<domain::LiveNode> nodes_;
  domain::HostMetrics metrics_;
  bool down_ = false;
  std::atomic<int> node_lists_{0}, metrics_reads_{0};
};

// `count` healthy live nodes "sstp_n0", "sstp_n1", ..., node i on interface "ppp<i>", and host
// figures holding those interfaces' byte counters (received 1000 × i, sent 2000 × i) besides
// eth0's.
void FillLiveNodes(MetricsHost& host, int count);

}  // namespace testsupport
