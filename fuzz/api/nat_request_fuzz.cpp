// Runs arbitrary bytes through the port forward API's validators as the router and the NAT
// commands do: the body decoded strictly, then the checks of a create or an update. Nothing may
// crash or hang, and whatever the checks accept must survive the host's text form: the rule's
// line in the NAT render has its fixed twelve words, and the agent's reader of that form gives
// back the very protocol, addresses and ports stored. An update may accept nothing that a
// create with the same values would refuse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/nat_render.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "httpapi/router/requests.h"
#include "usecase/nat/render.h"
#include "usecase/nat/validation.h"

namespace {

using usecase::nat::CreateInput;
using usecase::nat::UpdateInput;

void require(bool ok) {
  if (!ok) std::abort();
}

// The rule as the create command stores it.
domain::NATRule stored(const CreateInput& in) {
  domain::NATRule r;
  r.ExternalIP = base::TrimSpaceCopy(in.ExternalIP);
  r.ExternalPort = in.ExternalPort;
  r.Protocol = base::AsciiLower(base::TrimSpace(in.Protocol));
  if (r.Protocol.empty()) r.Protocol = "tcp";
  r.DestinationIP = base::TrimSpaceCopy(in.DestinationIP);
  r.DestinationPort = in.DestinationPort;
  r.Enabled = true;
  r.LifecycleStatus = "active";
  return r;
}

void checkRenders(const CreateInput& in) {
  const domain::NATRule r = stored(in);
  const std::string line = usecase::nat::renderManagedLine(r);
  require(base::Fields(line).size() == 12);
  const std::string render = usecase::nat::RenderRules({r});
  require(usecase::nat::countRenderedRules(render) == 1);
  const std::vector<protocol::NATRule> read = protocol::parseNATRulesRender(render);
  require(read.size() == 1);
  require(read[0].protocol == r.Protocol);
  require(read[0].external_ip == r.ExternalIP);
  require(read[0].external_port == r.ExternalPort);
  require(read[0].destination_ip == r.DestinationIP);
  require(read[0].destination_port == r.DestinationPort);
}

CreateInput withUpdate(const UpdateInput& up) {
  CreateInput in{.NodeID = "sstp_office",
                 .ExternalIP = "203.0.113.5",
                 .ExternalPort = 8443,
                 .Protocol = "tcp",
                 .DestinationIP = "10.0.0.5",
                 .DestinationPort = 443};
  if (up.Name) in.Name = *up.Name;
  if (up.ExternalIP) in.ExternalIP = *up.ExternalIP;
  if (up.ExternalPort) in.ExternalPort = *up.ExternalPort;
  if (up.Protocol) in.Protocol = *up.Protocol;
  // An update trims the destination before its check; a create checks it as given.
  if (up.DestinationIP) in.DestinationIP = base::TrimSpaceCopy(*up.DestinationIP);
  if (up.DestinationPort) in.DestinationPort = *up.DestinationPort;
  if (up.Purpose) in.Purpose = *up.Purpose;
  if (up.Comment) in.Comment = *up.Comment;
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = base::json::ParseFirst(body);
  if (!value) return 0;

  router::createNATRuleRequest create{};
  if (base::json::DecodeValue(*value, create, base::json::Mode::kStrict)) {
    CreateInput in = create.ToInput();
    if (usecase::nat::checkCreateInput(in)) checkRenders(in);
  }

  router::updateNATRuleRequest update{};
  if (base::json::DecodeValue(*value, update, base::json::Mode::kStrict)) {
    UpdateInput up = update.ToInput();
    if (usecase::nat::checkUpdateInput(up)) {
      CreateInput in = withUpdate(up);
      // Ports are checked on the whole record, once the update is applied.
      if (usecase::nat::checkPorts(in.ExternalPort, in.DestinationPort)) {
        require(usecase::nat::checkCreateInput(in).has_value());
        checkRenders(in);
      }
    }
  }
  return 0;
}
