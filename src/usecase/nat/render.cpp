/*
 * Builds the text of the host's `nat` table from rule records, keeping what the live table holds
 * beyond the managed DNAT lines. The live text is scanned once for its chains and unmanaged rules,
 * the managed lines are generated afresh, and one helper joins the parts in a fixed order. The
 * same test for a managed line is used by the live-form conversion, so a change to it affects both
 * the render and the diff.
 */
#include "usecase/nat/render.h"

#include "base/strings.h"
#include "domain/values.h"
#include "nattext/nat_text.h"

namespace usecase::nat {
namespace {

constexpr std::string_view kDefaultChain = ":PREROUTING ACCEPT [0:0]";

std::string assemble(const std::vector<std::string>& chains,
                     const std::vector<std::string>& managed,
                     const std::vector<std::string>& preserved) {
  // Each added line brings its own leading newline, so the text ends in COMMIT without one.
  std::string out = "*nat";
  auto add = [&out](std::string_view line) {
    out += '\n';
    out += line;
  };
  if (chains.empty()) add(kDefaultChain);
  for (const std::string& line : chains) add(line);
  // Managed lines go before the preserved ones. Rules of a chain are tried in order, so a managed
  // forward is tried before a preserved PREROUTING rule, wherever that rule stood in the live
  // table.
  for (const std::string& line : managed) add(line);
  for (const std::string& line : preserved) add(line);
  add("COMMIT");
  return out;
}

}  // namespace

// The spaces are part of both tests. A chain named "PREROUTING_X" does not match, so its rules are
// preserved.
bool isManagedPREROUTINGDNATLine(std::string_view trimmed) {
  return trimmed.starts_with("-A PREROUTING ") && trimmed.find(" DNAT ") != std::string_view::npos;
}

bool isRendered(const domain::NATRule& rule) {
  return rule.Enabled && rule.LifecycleStatus != domain::kRuleArchived;
}

// Each flag must keep exactly one value, because live_form.cpp splits this line into pairs to
// compare it with the live one.
std::string renderManagedLine(const domain::NATRule& r) {
  return "-A PREROUTING -p " + base::AsciiLower(r.Protocol) + " -d " + r.ExternalIP + " --dport " +
         std::to_string(r.ExternalPort) + " -j DNAT --to-destination " + r.DestinationIP + ":" +
         std::to_string(r.DestinationPort);
}

std::vector<std::string> renderManagedPREROUTINGDNATLines(
    const std::vector<domain::NATRule>& rules) {
  std::vector<std::string> lines;
  lines.reserve(rules.size());
  for (const domain::NATRule& r : rules) {
    if (isRendered(r)) lines.push_back(renderManagedLine(r));
  }
  return lines;
}

LiveBase extractLiveNATBaseLines(std::string_view live_render) {
  LiveBase base;
  bool in_nat = false;
  for (const std::string& raw : base::Split(live_render, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('*')) {
      if (line == "*nat") {
        in_nat = true;
        continue;
      }
      // A second table header ends the scan even when the `nat` table had no COMMIT, so no other
      // table's lines get in.
      if (in_nat) break;
      continue;
    }
    if (!in_nat) continue;
    if (line == "COMMIT") break;
    // Managed DNAT lines are left out because the desired rules supply them; keeping them would
    // bring back removed forwards and double the others. Lines that are neither chains nor "-A "
    // rules are dropped.
    if (line.starts_with(':')) {
      base.Chains.emplace_back(line);
    } else if (line.starts_with("-A ") && !isManagedPREROUTINGDNATLine(line)) {
      base.Preserved.emplace_back(line);
    }
  }
  return base;
}

std::string RenderRules(const std::vector<domain::NATRule>& rules) {
  return assemble({}, renderManagedPREROUTINGDNATLines(rules), {});
}

std::string RenderRulesWithLiveBase(std::string_view live_render,
                                    const std::vector<domain::NATRule>& rules) {
  LiveBase live = extractLiveNATBaseLines(live_render);
  return assemble(live.Chains, renderManagedPREROUTINGDNATLines(rules), live.Preserved);
}

std::vector<std::string> normalizeLines(std::string_view text) {
  // Trimming comes before the split, so a final newline adds no empty last line: "a\n\nb\n" gives
  // "a", "" and "b", with the inner blank line kept.
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  return base::Split(trimmed, "\n");
}

std::int64_t countRenderedRules(std::string_view text) {
  // The agent counts the same way; the white space around the text never counts.
  return nattext::countRuleLines(text);
}

}  // namespace usecase::nat
