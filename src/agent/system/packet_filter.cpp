#include "agent/system/packet_filter.h"

#include <algorithm>

#include "agent/system/host_tools.h"
#include "base/strings.h"

namespace agent {

std::string normalizedSave(std::string_view text) {
  std::string t = base::TrimSpaceCopy(text);
  return t.empty() ? t : t + "\n";
}

std::vector<std::string> savedTables(std::string_view saved) {
  std::vector<std::string> tables;
  for (const std::string& raw : base::Split(saved, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // A lone "*" names no table and is passed over.
    if (line.size() > 1 && line[0] == '*') tables.emplace_back(base::TrimSpace(line.substr(1)));
  }
  return tables;
}

std::string restoreTextFor(std::string_view saved, const std::vector<std::string_view>& tables) {
  std::string text = normalizedSave(saved);
  const std::vector<std::string> held = savedTables(text);
  for (std::string_view table : tables) {
    if (std::find(held.begin(), held.end(), table) == held.end()) {
      text += "*" + std::string(table) + "\nCOMMIT\n";
    }
  }
  return text;
}

base::Status rollbackFullIPTables(CommandRunner& runner, const base::ContextPtr& ctx,
                                  std::string_view saved, const std::string& path) {
  std::string text = normalizedSave(saved);
  if (text.empty()) return base::Fail("empty backup content in " + path);
  CommandOutput out = runner.RunInput(ctx, text, "iptables-restore", {});
  if (!out.ok()) return toolFailure("iptables-restore rollback from " + path, out);
  return base::Ok();
}

}  // namespace agent
