#include "usecase/history/document_diff.h"

#include <map>
#include <optional>
#include <utility>

#include "base/json.h"
#include "usecase/nat/line_diff.h"

namespace usecase::history {
namespace {

using recovery::ConfigDocument;

void pretty(const base::json::Value& v, int depth, std::string& out) {
  using Kind = base::json::Value::Kind;
  const std::string pad(2 * (depth + 1), ' ');
  const std::string close(2 * depth, ' ');
  if (v.kind() == Kind::kObject && !v.Members().empty()) {
    out += "{\n";
    for (size_t i = 0; i < v.Members().size(); ++i) {
      const auto& [key, member] = v.Members()[i];
      out += pad + base::json::QuoteString(key) + ": ";
      pretty(member, depth + 1, out);
      out += i + 1 < v.Members().size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.kind() == Kind::kArray && !v.Items().empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.Items().size(); ++i) {
      out += pad;
      pretty(v.Items()[i], depth + 1, out);
      out += i + 1 < v.Items().size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    base::json::Writer w;
    w.Value(v);
    out += w.str();
  }
}

// The masks of one secret on both sides: set ones read kMaskedSecret, a changed one says so.
void mask(std::string& from, std::string& to) {
  const bool changed = from != to;
  if (!from.empty()) from = kMaskedSecret;
  if (!to.empty()) to = std::string(kMaskedSecret) + (changed ? " (changed)" : "");
}

// Section name -> pretty text, in the order the diff shows them.
using Sections = std::map<std::string, std::string>;

template <class T>
void add(Sections& s, std::string name, const T& record) {
  s.emplace(std::move(name), PrettyJSON(base::json::Encode(record)));
}

Sections sectionsOf(const ConfigDocument& doc) {
  Sections s;
  // The document's own fields, without its records.
  base::json::Writer w;
  w.BeginObject();
  w.Key("installation_id");
  w.String(doc.installation_id);
  w.Key("revision");
  w.String(doc.revision);
  w.Key("created_at");
  base::json::Codec<base::Time>::Write(w, doc.created_at);
  w.Key("version");
  w.String(doc.version);
  w.Key("meta");
  base::json::Codec<recovery::DocumentMeta>::Write(w, doc.meta);
  w.EndObject();
  s.emplace("0 document", PrettyJSON(w.str()));
  add(s, "1 network_access_policy", doc.network_access_policy);
  for (const auto& n : doc.nodes) add(s, "2 nodes/" + n.node.ID, n);
  for (const auto& r : doc.nat_rules) add(s, "3 nat_rules/" + r.ID, r);
  return s;
}

// Every line of `text` marked with `mark`.
std::string marked(std::string_view text, char mark) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out += mark;
    out.append(text.substr(pos, nl - pos));
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The marked lines of a section in both documents: the line diff without its two heads.
std::string changedLines(const std::string& from, const std::string& to) {
  std::string diff = nat::DiffRender(from, to);
  for (int heads = 0; heads < 2; ++heads) diff.erase(0, diff.find('\n') + 1);
  return diff;
}

}  // namespace

std::string PrettyJSON(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return std::string(json);
  std::string out;
  pretty(*v, 0, out);
  return out;
}

DocumentDiff DiffDocuments(const ConfigDocument& from_doc, std::string_view from_label,
                           const ConfigDocument& to_doc, std::string_view to_label) {
  ConfigDocument from = from_doc;
  ConfigDocument to = to_doc;
  mask(from.network_access_policy.WiFiPSK, to.network_access_policy.WiFiPSK);
  std::map<std::string, std::string*> from_passwords;
  for (auto& n : from.nodes) from_passwords.emplace(n.node.ID, &n.node.Password);
  for (auto& n : to.nodes) {
    auto it = from_passwords.find(n.node.ID);
    std::string none;
    mask(it == from_passwords.end() ? none : *it->second, n.node.Password);
    if (it != from_passwords.end()) from_passwords.erase(it);
  }
  std::string none;
  for (auto& [id, password] : from_passwords) mask(*password, none);

  const Sections a = sectionsOf(from);
  const Sections b = sectionsOf(to);
  DocumentDiff out;
  std::string body;
  auto section = [&](const std::string& key, std::string lines) {
    ++out.changed_sections;
    body += "@@ " + key.substr(key.find(' ') + 1) + " @@\n" + lines;
  };
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() || y != b.end()) {
    if (y == b.end() || (x != a.end() && x->first < y->first)) {
      section(x->first, marked(x->second, '-'));
      ++x;
    } else if (x == a.end() || y->first < x->first) {
      section(y->first, marked(y->second, '+'));
      ++y;
    } else {
      if (x->second != y->second) section(x->first, changedLines(x->second, y->second));
      ++x;
      ++y;
    }
  }
  if (out.changed_sections == 0) {
    out.text = "# no changes\n";
  } else {
    out.text = "--- " + std::string(from_label) + "\n+++ " + std::string(to_label) + "\n" + body;
  }
  return out;
}

}  // namespace usecase::history
