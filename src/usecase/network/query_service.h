// The read side of the network access policy: the policy as readers see it, the host's
// interfaces for the console's choice, and the preview of what an apply would use (live tunnel
// subnets, default-route uplinks), with its warnings and the desired render. The policy is read
// in one store transaction; the host is asked only outside it. The answers carry the stored
// passphrase: the caller keeps it out of what it shows. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/host_records.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/network_access.h"
#include "storage/repository/store.h"
#include "usecase/port/host.h"

namespace usecase::network {

struct PreviewResult {
  domain::NetworkAccessPolicy Policy;
  std::vector<domain::NetworkInterface> Interfaces;  // sorted by name
  std::vector<std::string> AllowedSubnets;             // sorted
  std::vector<std::string> UplinkIfaces;               // sorted
  std::string DesiredRender;
  bool Changed = false;
  std::vector<std::string> Warnings;
  base::Time Timestamp;

  static const base::json::Fields<PreviewResult>& JsonFields();
};

class QueryService {
 public:
  // Without a node host there are no live subnets; without an access host no interfaces and no
  // uplinks.
  QueryService(std::shared_ptr<repository::Store> store, std::shared_ptr<port::NodeHost> nodes,
               std::shared_ptr<port::AccessHost> access, std::shared_ptr<const base::Clock> clock);

  // The stored policy normalized, or the default policy when none is stored; a store error.
  base::Result<domain::NetworkAccessPolicy> Policy(const base::ContextPtr& ctx);
  // The host's interfaces sorted by name; the host's error.
  base::Result<std::vector<domain::NetworkInterface>> Interfaces(const base::ContextPtr& ctx);
  // Policy, interfaces, uplinks and subnets in that order; the first failure is returned and no
  // partial preview. Warnings are not failures.
  base::Result<PreviewResult> Preview(const base::ContextPtr& ctx);

 private:
  base::Result<std::vector<std::string>> allowedSubnets(const base::ContextPtr& ctx);
  base::Result<std::vector<std::string>> uplinkInterfaces(const base::ContextPtr& ctx);

  std::shared_ptr<repository::Store> store_;
  std::shared_ptr<port::NodeHost> nodes_;
  std::shared_ptr<port::AccessHost> access_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace usecase::network
