// Runs arbitrary bytes through the node API's validators as the router and the node commands
// do: the body decoded strictly, then the checks of a create or an update. Nothing may crash or
// hang, and whatever the checks accept must render: the unit renderer finds no unsafe word in
// it, the unit has its fixed shape, and its start line holds exactly the words it should. An
// update may accept nothing that a create with the same values would refuse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_codec.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "domain/node_identity.h"
#include "httpapi/router/requests.h"
#include "usecase/job/node_render.h"
#include "usecase/node/validation.h"

namespace {

using usecase::node::CreateInput;
using usecase::node::UpdateInput;

void require(bool ok) {
  if (!ok) std::abort();
}

// The node and route as the create command stores them (trimmed, defaults filled).
std::pair<domain::Node, domain::NodeRoute> stored(const CreateInput& in) {
  domain::Node node;
  node.ID = domain::canonicalNodeIDFromCode(domain::normalizeRequestedCode(in.Code));
  node.Host = base::TrimSpaceCopy(in.Host);
  node.Username = in.Username.empty() ? "admin" : base::TrimSpaceCopy(in.Username);
  node.Password = base::TrimSpaceCopy(in.Password);
  node.SSTPPort = in.SSTPPort == 0 ? 443 : in.SSTPPort;
  domain::NodeRoute route;
  route.RemoteSubnet = base::TrimSpaceCopy(in.Route.RemoteSubnet);
  route.RemoteGateway = base::TrimSpaceCopy(in.Route.RemoteGateway);
  return {node, route};
}

// An accepted create renders into a unit the dispatcher sends as it is.
void checkRenders(const CreateInput& in) {
  auto [node, route] = stored(in);
  require(!usecase::job::unsafeUnitField(node, route).has_value());
  require(node.SSTPPort >= 1 && node.SSTPPort <= 65535);
  const std::string unit = usecase::job::renderUnit(node, domain::NodeService{}, route);
  require(unit.ends_with("\n"));
  std::vector<std::string> lines = base::Split(unit, "\n");
  lines.pop_back();  // after the last line feed
  const bool route_line = !route.RemoteSubnet.empty() && !route.RemoteGateway.empty();
  require(lines.size() == (route_line ? 18u : 17u));
  // "ExecStart=/usr/sbin/sstpc --user U [--password P] --tls-ext S noauth"
  const std::vector<std::string> start = base::Fields(lines[7]);
  require(start.size() == (node.Password.empty() ? 6u : 8u));
  require(start.front() == "ExecStart=/usr/sbin/sstpc" && start.back() == "noauth");
  if (route_line) {
    require(base::Fields(lines[14]).size() == 6);
    // `ip route add` takes the network address only.
    auto subnet = base::IPPrefix::Parse(route.RemoteSubnet);
    require(subnet && subnet->Masked() == *subnet);
  }
}

CreateInput validBase() {
  CreateInput in;
  in.Code = "office";
  in.DisplayName = "Office";
  in.Host = "vpn.example.net";
  in.Password = "s3cret";
  in.Route.RemoteSubnet = "10.20.0.0/24";
  in.Route.RemoteGateway = "10.20.0.1";
  return in;
}

// The update's present fields on an otherwise valid create.
CreateInput withUpdate(const UpdateInput& up) {
  CreateInput in = validBase();
  // A create needs a display name; an update may clear it.
  if (up.DisplayName && !base::TrimSpace(*up.DisplayName).empty()) in.DisplayName = *up.DisplayName;
  if (up.Description) in.Description = *up.Description;
  if (up.Host) in.Host = *up.Host;
  // An update's empty user name becomes "admin", as a create's does.
  if (up.Username) in.Username = base::TrimSpaceCopy(*up.Username);
  if (up.Password) in.Password = *up.Password;
  if (up.SSTPPort) in.SSTPPort = *up.SSTPPort;
  if (up.Route && up.Route->RemoteSubnet) in.Route.RemoteSubnet = *up.Route->RemoteSubnet;
  if (up.Route && up.Route->RemoteGateway) in.Route.RemoteGateway = *up.Route->RemoteGateway;
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = base::json::ParseFirst(body);
  if (!value) return 0;

  router::createNodeRequest create{};
  if (base::json::DecodeValue(*value, create, base::json::Mode::kStrict)) {
    CreateInput in = create.ToInput();
    if (usecase::node::checkCreateInput(in, domain::normalizeRequestedCode(in.Code))) {
      checkRenders(in);
    }
  }

  router::updateNodeRequest update{};
  if (base::json::DecodeValue(*value, update, base::json::Mode::kStrict)) {
    UpdateInput up = update.ToInput();
    if (usecase::node::checkUpdateInput(up)) {
      CreateInput in = withUpdate(up);
      // The route's families are checked against the stored route, after this check.
      if (usecase::node::checkRouteFamilies(base::TrimSpace(in.Route.RemoteSubnet),
                                            base::TrimSpace(in.Route.RemoteGateway))) {
        require(usecase::node::checkCreateInput(in, "office").has_value());
        checkRenders(in);
      }
    }
  }
  return 0;
}
