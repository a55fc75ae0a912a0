/*
 * Turns NAT table text into wire values by delegating the text work to nattext and reshaping what
 * it returns.
 */
#include "agent/protocol/nat_render.h"

#include "nattext/nat_text.h"

namespace protocol {

std::int64_t countNATRuleLines(std::string_view text) { return nattext::countRuleLines(text); }

std::vector<NATRule> parseNATRulesRender(std::string_view text) {
  std::vector<NATRule> rules;
  for (nattext::DNATLine& l : nattext::readDNATLines(text)) {
    // The whole DNAT line serves as the rule's name. node_id and comment stay empty because the
    // line supplies neither, and a line present in the table counts as enabled.
    rules.push_back(NATRule{.id = std::move(l.id),
                            .name = std::move(l.line),
                            .external_ip = std::move(l.external_ip),
                            .external_port = l.external_port,
                            .protocol = std::move(l.protocol),
                            .destination_ip = std::move(l.destination_ip),
                            .destination_port = l.destination_port,
                            .enabled = true});
  }
  return rules;
}

}  // namespace protocol
