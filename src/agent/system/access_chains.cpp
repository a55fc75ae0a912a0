#include "agent/system/access_chains.h"

#include <algorithm>
#include <utility>

#include "agent/protocol/nat_render.h"
#include "agent/system/iptables_chains.h"
#include "base/strings.h"

namespace agent {

namespace {

constexpr size_t kMaxRestoreWordBytes = 64;
constexpr std::string_view kMSSClamp =
    " -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";

// The trimmed lines of one table's section of a save, without its "*" and "COMMIT" lines.
std::vector<std::string> sectionLines(std::string_view saved, std::string_view table) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& raw : base::Split(saved, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with('*')) {
      inside = base::TrimSpace(line.substr(1)) == table;
    } else if (line == "COMMIT") {
      inside = false;
    } else if (inside) {
      lines.emplace_back(line);
    }
  }
  return lines;
}

// How the save prints the jump that `iptables -C <parent> -j <chain>` finds.
std::string jumpLine(std::string_view parent, std::string_view chain) {
  return "-A " + std::string(parent) + " -j " + std::string(chain);
}

bool declaresChain(const std::vector<std::string>& section, std::string_view chain) {
  const std::string declaration = ":" + std::string(chain) + " ";
  return std::any_of(section.begin(), section.end(),
                     [&](const std::string& line) { return line.starts_with(declaration); });
}

std::string tableChain(std::string_view table, std::string_view chain) {
  return std::string(table) + "/" + std::string(chain);
}

class TextWriter {
 public:
  void Line(std::string line, std::string purpose) {
    out_.text += line + "\n";
    out_.purposes.push_back(std::move(purpose));
  }
  AccessChainsText Take() { return std::move(out_); }

 private:
  AccessChainsText out_;
};

// A rule after "-A <chain> " and what it is for.
struct Rule {
  std::string args;
  std::string purpose;
};

// The block that leaves `chain` holding exactly `rules`, reached from `parent`.
void writeChain(TextWriter& w, std::string_view saved, std::string_view table,
                std::string_view parent, std::string_view chain, const std::vector<Rule>& rules) {
  const std::string load = "load table " + std::string(table);
  const std::vector<std::string> section = sectionLines(saved, table);
  w.Line("*" + std::string(table), load);
  w.Line(":" + std::string(chain) + " - [0:0]", "create chain " + tableChain(table, chain));
  if (std::find(section.begin(), section.end(), jumpLine(parent, chain)) == section.end()) {
    w.Line("-I " + std::string(parent) + " 1 -j " + std::string(chain),
           "ensure jump " + tableChain(table, parent) + " -> " + std::string(chain));
  }
  for (const Rule& rule : rules) w.Line("-A " + std::string(chain) + " " + rule.args, rule.purpose);
  w.Line("COMMIT", load);
}

// The block that deletes `chain` and up to kMaxJumpDeletes copies of its jump from `parent`, or
// nothing when the save holds neither.
void writeRemoval(TextWriter& w, std::string_view saved, std::string_view table,
                  std::string_view parent, std::string_view chain) {
  const std::vector<std::string> section = sectionLines(saved, table);
  const auto jumps = std::count(section.begin(), section.end(), jumpLine(parent, chain));
  const bool declared = declaresChain(section, chain);
  if (jumps == 0 && !declared) return;
  const std::string load = "load table " + std::string(table);
  w.Line("*" + std::string(table), load);
  for (long i = 0; i < std::min<long>(jumps, kMaxJumpDeletes); ++i) {
    w.Line("-D " + std::string(parent) + " -j " + std::string(chain),
           "delete jump " + tableChain(table, parent) + " -> " + std::string(chain));
  }
  if (declared) {
    w.Line("-F " + std::string(chain), "flush chain " + tableChain(table, chain));
    w.Line("-X " + std::string(chain), "delete chain " + tableChain(table, chain));
  }
  w.Line("COMMIT", load);
}

std::string firstLine(std::string_view text) {
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace

bool isRestoreWord(std::string_view word) {
  if (word.empty() || word.size() > kMaxRestoreWordBytes || word[0] == '-') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':' || c == '/';
  });
}

base::Result<AccessChainsText> accessChainsText(const AccessChainsPlan& plan,
                                                std::string_view saved) {
  const std::string& iface = plan.interface_name;
  if (!isRestoreWord(iface)) return base::Fail("invalid interface_name");
  for (const std::string& subnet : plan.subnets) {
    if (!isRestoreWord(subnet)) return base::Fail("invalid allowed subnet " + base::Quote(subnet));
  }
  for (const std::string& uplink : plan.uplinks) {
    if (!isRestoreWord(uplink)) {
      return base::Fail("invalid default-route interface name " + base::Quote(uplink));
    }
  }

  std::vector<Rule> forward{{"-m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
                             "append established rule to " + std::string(kAccessForwardChain)}};
  std::vector<Rule> mss, masquerade;
  for (const std::string& s : plan.subnets) {
    const std::string to = "-i " + iface + " -d " + s;
    const std::string what = " rule for " + s + " via " + iface;
    forward.push_back({to + " -j ACCEPT", "append forward allow" + what});
    mss.push_back({to + std::string(kMSSClamp), "append mss clamp" + what});
    masquerade.push_back({to + " -j MASQUERADE", "append nat masquerade" + what});
  }
  if (plan.nat) {
    for (const std::string& u : plan.uplinks) {
      const std::string out = "-i " + iface + " -o " + u;
      forward.push_back({out + " -j ACCEPT", "append uplink forward rule via " + u});
      mss.push_back({out + std::string(kMSSClamp), "append uplink mss clamp rule via " + u});
      masquerade.push_back({out + " -j MASQUERADE", "append uplink nat masquerade rule via " + u});
    }
  }

  TextWriter w;
  writeChain(w, saved, "filter", "FORWARD", kAccessForwardChain, forward);
  writeChain(w, saved, "mangle", "FORWARD", kAccessMSSChain, mss);
  if (plan.nat) {
    writeChain(w, saved, "nat", "POSTROUTING", kAccessNATChain, masquerade);
  } else {
    writeRemoval(w, saved, "nat", "POSTROUTING", kAccessNATChain);
  }
  return w.Take();
}

base::Error accessChainsFailure(const CommandOutput& out, const AccessChainsText& text) {
  const std::int64_t line = protocol::RestoreFailedLine(out.output);
  if (line > 0 && static_cast<size_t>(line) <= text.purposes.size()) {
    return base::Wrap(text.purposes[static_cast<size_t>(line) - 1], *out.error);
  }
  // The rest of the output is the tool's usage hint.
  const std::string first = firstLine(out.output);
  return base::Wrap(first.empty() ? "load access chains" : "load access chains (" + first + ")",
                    *out.error);
}

}  // namespace agent
