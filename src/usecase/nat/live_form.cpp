#include "usecase/nat/live_form.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "usecase/nat/live_rules.h"
#include "usecase/nat/render.h"

namespace usecase::nat {
namespace {

using Option = std::pair<std::string, std::string>;

// The options of a rule line after "-A <chain>", as flag and value pairs, sorted; nullopt when
// the tokens do not pair up that way.
std::optional<std::vector<Option>> optionsOf(std::string_view line) {
  std::vector<std::string> tokens = base::Fields(line);
  if (tokens.size() < 2 || (tokens.size() - 2) % 2 != 0) return std::nullopt;
  std::vector<Option> options;
  for (size_t i = 2; i < tokens.size(); i += 2) {
    if (!tokens[i].starts_with('-')) return std::nullopt;
    options.emplace_back(tokens[i], tokens[i + 1]);
  }
  std::sort(options.begin(), options.end());
  return options;
}

// The render's own line for a managed DNAT line, when the two say the same.
std::optional<std::string> renderedFormOf(std::string_view trimmed) {
  std::vector<domain::LiveNATRule> parsed = parseLiveNATRules(trimmed);
  if (parsed.size() != 1) return std::nullopt;
  std::string rendered = renderManagedLine(liveRuleRecord(parsed.front(), base::Time()));
  auto live = optionsOf(trimmed);
  auto want = optionsOf(rendered);
  if (!live || !want) return std::nullopt;
  // The save tool adds the protocol's own match module ("-p tcp -m tcp"); it adds nothing.
  const Option protocol_match{"-m", base::AsciiLower(parsed.front().Protocol)};
  if (auto it = std::find(live->begin(), live->end(), protocol_match); it != live->end()) {
    live->erase(it);
  }
  if (*live != *want) return std::nullopt;
  return rendered;
}

}  // namespace

std::string liveRenderInRenderForm(std::string_view live_render) {
  std::string out;
  out.reserve(live_render.size());
  bool first = true;
  for (const std::string& raw : base::Split(live_render, "\n")) {
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.starts_with('#')) continue;
    std::optional<std::string> rendered;
    if (isManagedPREROUTINGDNATLine(trimmed)) rendered = renderedFormOf(trimmed);
    if (!first) out += '\n';
    first = false;
    out += rendered ? *rendered : raw;
  }
  return out;
}

}  // namespace usecase::nat
