// Seeds an empty store from a discovery inventory: a JSON file, written beforehand by a survey
// of an existing host, that lists the tunnel units found there with what was observed of each.
// Runs once at start-up, before the API is served; a store that holds a node is never touched.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/node.h"
#include "storage/repository/node_repositories.h"

namespace usecase::node {

// One unit of the inventory; unknown keys are ignored, missing ones stay empty.
struct discoveryService {
  std::string service_name;
  std::string host;
  std::string systemd_state;
  std::string enabled_state;
  std::string route_network;
  std::string route_gateway;
  bool custom_route_command = false;
  std::string kernel_ppp_dev;
  bool monitor_route_matches_unit = false;
  bool present_in_monitor_script = false;
  bool dns_ok = false;
  std::string tcp443;

  static const base::json::Fields<discoveryService>& JsonFields();
};

struct discoveryInventory {
  std::vector<discoveryService> services;

  static const base::json::Fields<discoveryInventory>& JsonFields();
};

// The five records seeded for one unit, each at version 1.
struct discoveryAggregate {
  domain::Node Node;
  domain::NodeService Service;
  domain::NodeRoute Route;
  domain::NodeRuntimeState RuntimeState;
  domain::MonitorPolicy MonitorPolicy;
};

// The seeded node id and code: "sstp_" + the unit name without ".service", "sstp" and
// surrounding "_", with "-" and blanks turned into "_", lower-cased. Unlike the API's rule it
// does not split words: "sstpOfficeMain.service" -> "sstp_officemain".
std::string normalizeCode(std::string_view serviceName);

discoveryAggregate mapDiscoveryService(const discoveryService& d, const base::Time& now);

class BootstrapService {
 public:
  BootstrapService(std::shared_ptr<repository::NodeRepository> nodes,
                   std::shared_ptr<const base::Clock> clock);

  // The companion repositories; one that is not given is skipped when seeding.
  BootstrapService& WithNodeServiceRepository(
      std::shared_ptr<repository::NodeServiceRepository> services);
  BootstrapService& WithNodeRouteRepository(std::shared_ptr<repository::NodeRouteRepository> r);
  BootstrapService& WithNodeRuntimeStateRepository(
      std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes);
  BootstrapService& WithMonitorPolicyRepository(
      std::shared_ptr<repository::MonitorPolicyRepository> monitors);

  // Does nothing when the store holds a node, `path` is empty or the file does not exist.
  // Errors: the count's, "read discovery inventory: ...", "decode discovery inventory: ...",
  // "save discovered node <unit>: ..." (and the same for its companions). Records saved before
  // an error stay.
  base::Status SeedFromDiscoveryIfEmpty(const base::ContextPtr& ctx, const std::string& path);

 private:
  base::Status Seed(const base::ContextPtr& ctx, const discoveryService& d, const base::Time& now);

  std::shared_ptr<repository::NodeRepository> nodes_;
  std::shared_ptr<repository::NodeServiceRepository> services_;
  std::shared_ptr<repository::NodeRouteRepository> routes_;
  std::shared_ptr<repository::NodeRuntimeStateRepository> runtimes_;
  std::shared_ptr<repository::MonitorPolicyRepository> monitors_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::node
