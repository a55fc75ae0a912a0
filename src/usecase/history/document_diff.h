// The line diff of two configuration documents, as the history shows it. Each document is cut
// into sections (its own fields, the policy, each node and each port forward, the last two
// matched by id), each section pretty-printed one member to a line; only sections that differ
// are shown, each under "@@ <section> @@" ("@@ nodes/sstp_office @@"), its lines marked " "
// (in both), "-" (only in `from`) or "+" (only in `to`), after the heads "--- <from label>" and
// "+++ <to label>". Equal documents give "# no changes". Node passwords and the Wi-Fi passphrase
// never appear: a secret reads "********" where it is set, and "******** (changed)" on the `to`
// side when the two differ. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "usecase/recovery/document.h"

namespace usecase::history {

inline constexpr std::string_view kMaskedSecret = "********";

struct DocumentDiff {
  std::string text;
  std::int64_t changed_sections = 0;
};

DocumentDiff DiffDocuments(const recovery::ConfigDocument& from, std::string_view from_label,
                           const recovery::ConfigDocument& to, std::string_view to_label);

// A JSON text one member or item to a line, indented by two blanks a level.
std::string PrettyJSON(std::string_view json);

}  // namespace usecase::history
