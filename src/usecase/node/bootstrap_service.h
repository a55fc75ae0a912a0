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
#include "storage/repository/store.h"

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
std::string normalizeCode(std::string_view service_name);

discoveryAggregate mapDiscoveryService(const discoveryService& d, const base::Time& now);

class BootstrapService {
 public:
  BootstrapService(std::shared_ptr<repository::Store> store,
                   std::shared_ptr<const base::Clock> clock);

  // Does nothing when the store holds a node, `path` is empty or the file does not exist.
  // Every listed unit is seeded in one store transaction: an error leaves the store empty, so
  // the next start seeds again. Errors: the count's, "read discovery inventory: ...", "decode
  // discovery inventory: ...", "save discovered node <unit>: ..." (and the same for its
  // companions).
  base::Status SeedFromDiscoveryIfEmpty(const base::ContextPtr& ctx, const std::string& path);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::node
