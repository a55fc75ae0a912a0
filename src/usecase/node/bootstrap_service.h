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
#include "domain/node_aggregate.h"
#include "domain/node_identity.h"
#include "storage/repository/store.h"

namespace usecase::node {

// One unit of the inventory (domain::DiscoveredUnit); unknown keys are ignored, missing ones
// stay empty.
using discoveryService = domain::DiscoveredUnit;

struct discoveryInventory {
  std::vector<discoveryService> services;

  static const base::json::Fields<discoveryInventory>& JsonFields();
};

// The records seeded for one unit, each at version 1 (domain::NodeAggregate::FromDiscovery).
using discoveryAggregate = domain::NodeAggregate;

// The seeded node id and code (domain::normalizeCode).
using domain::normalizeCode;

discoveryAggregate mapDiscoveryService(const discoveryService& d, const base::Time& now);

class BootstrapService {
 public:
  BootstrapService(std::shared_ptr<repository::Store> store,
                   std::shared_ptr<const base::Clock> clock);

  // Does nothing when the store holds a node, `path` is empty or the file does not exist.
  // Every listed unit is seeded in one store transaction: an error leaves the store empty, so
  // the next start seeds again. Errors: the count's, "read discovery inventory: ...", "decode
  // discovery inventory: ...", "save discovered node <unit>: ..." (and the same for its
  // companions: "node service", "node route", "node runtime", "monitor policy").
  base::Status SeedFromDiscoveryIfEmpty(const base::ContextPtr& ctx, const std::string& path);

 private:
  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::node
