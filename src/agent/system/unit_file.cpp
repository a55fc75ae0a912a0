/*
 * Reads node facts from systemd unit text and rewrites existing lines to carry new ones.
 * mergeUnitRender parses both units with parseManagedNodeMetadata, picks each value, then walks
 * the existing unit line by line, passing ExecStart and route lines to the two patch functions.
 * What the loop found no place for is added after it, tracked by description_written and
 * route_written. Reading and patching both rely on optionConsumesValue to tell option values from
 * positional words.
 */
#include "agent/system/unit_file.h"

#include <charconv>

#include "base/strings.h"

namespace agent {

namespace {

// mergeUnitRender recognizes a route line by "ip route add ", which this prefix contains, so a
// line added by one merge is patched by the next instead of being added twice.
constexpr std::string_view kRouteLinePrefix = "ExecStartPost=/usr/sbin/ip route add ";

// The last path element of a word ("/usr/sbin/sstpc" gives "sstpc").
std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A whole number of at least 1 written in decimal digits, or 0.
std::int64_t positiveNumber(std::string_view s) {
  std::int64_t n = 0;
  if (s.empty()) return 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is no digit, so "8443x" fails the end test; a
  // value too large for 64 bits sets r.ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n < 1) return 0;
  return n;
}

// The words after a line's first "=", and the part before it; false when there is no "=".
bool splitDirective(std::string_view line, std::string_view& prefix,
                    std::vector<std::string>& words) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  prefix = line.substr(0, eq);
  words = base::Fields(line.substr(eq + 1));
  return true;
}

// Words are joined with one space, so runs of blanks after the "=" shrink, while the prefix keeps
// the line's indent.
std::string joinDirective(std::string_view prefix, const std::vector<std::string>& words) {
  return std::string(prefix) + "=" + base::Join(words, " ");
}

std::string routeLine(std::string_view subnet, std::string_view gateway) {
  return std::string(kRouteLinePrefix) + std::string(subnet) + " via " + std::string(gateway);
}

}  // namespace

// An option missing from this list would have its value taken for the server name by the parser
// and for the insertion point by patchExecStartLine.
bool optionConsumesValue(std::string_view word) {
  static constexpr std::string_view kOptions[] = {
      "--call",    "--user",    "--proxy",    "--ifname",    "--plugin",   "--ca-cert",
      "--ipparam", "--tls-ext", "--password", "--priv-user", "--useragent"};
  for (std::string_view o : kOptions) {
    if (word == o) return true;
  }
  return false;
}

ExecStartMetadata parseExecStartMetadata(const std::vector<std::string>& fields) {
  ExecStartMetadata m;
  std::vector<std::string_view> positional;
  bool tls_ext_found = false;
  size_t i = 0;
  // The program word is skipped only when its file name contains "sstpc"; otherwise it is read
  // like the words after it and can end up as the host.
  if (!fields.empty() && baseName(fields[0]).find("sstpc") != std::string_view::npos) i = 1;
  while (i < fields.size()) {
    const std::string& w = fields[i];
    if (optionConsumesValue(w)) {
      if (i + 1 < fields.size()) {
        const std::string& value = fields[i + 1];
        if (w == "--tls-ext") {
          m.host = value;
          tls_ext_found = true;
        } else if (w == "--password") {
          m.password = value;
        } else if (w == "--user") {
          m.username = value;
        }
      }
      // Both words are passed over so the value is not seen as positional; for an option at the
      // end, the step past the end just stops the loop.
      i += 2;
      continue;
    }
    if (!w.starts_with("-")) positional.push_back(w);
    ++i;
  }
  // --tls-ext wins wherever it stands. Without it, "sstpc --user bob vpn.example:8443" gives the
  // host "vpn.example:8443", port included.
  if (!tls_ext_found && !positional.empty()) m.host = std::string(positional.front());
  return m;
}

ManagedNodeMetadata parseManagedNodeMetadata(std::string_view unit_text) {
  ManagedNodeMetadata m{.Username = "admin", .SSTPPort = 443};
  for (const std::string& raw : base::Split(unit_text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("Description")) {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) m.Description = base::TrimSpaceCopy(line.substr(eq + 1));
    } else if (line.starts_with("ExecStart=")) {
      // The "=" in the test keeps ExecStartPost lines out of this branch. Empty results are not
      // copied, so the defaults or an earlier line's values stay.
      ExecStartMetadata e = parseExecStartMetadata(base::Fields(line.substr(10)));
      if (!e.username.empty()) m.Username = e.username;
      if (!e.password.empty()) m.Password = e.password;
      if (!e.host.empty()) m.Host = e.host;
    } else if (line.starts_with("ExecStartPost=")) {
      std::vector<std::string> words = base::Fields(line.substr(14));
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "add") m.RemoteSubnet = words[i + 1];
        if (words[i] == "via") m.RemoteGateway = words[i + 1];
      }
    }
  }
  // "vpn.example:8443" becomes host "vpn.example" and port 8443. With "vpn.example:x" the port
  // stays 443, but the host is still cut at the colon.
  if (size_t colon = m.Host.find(':'); colon != std::string::npos) {
    if (std::int64_t port = positiveNumber(std::string_view(m.Host).substr(colon + 1)); port > 0) {
      m.SSTPPort = port;
    }
    m.Host.resize(colon);
  }
  return m;
}

std::string patchExecStartLine(std::string_view line, std::string_view username,
                               std::string_view password, std::string_view host) {
  std::string_view prefix;
  std::vector<std::string> words;
  if (!splitDirective(line, prefix, words) || words.empty()) return std::string(line);

  bool user_done = false, password_done = false, host_done = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i + 1 >= words.size()) break;
    std::string_view value;
    bool* done = nullptr;
    if (words[i] == "--tls-ext") {
      value = host;
      done = &host_done;
    } else if (words[i] == "--password") {
      value = password;
      done = &password_done;
    } else if (words[i] == "--user") {
      value = username;
      done = &user_done;
    }
    if (done == nullptr || value.empty()) continue;
    words[i + 1] = std::string(value);
    *done = true;
    ++i;  // the replaced value is not inspected again
  }

  auto insert_at = [&](size_t pos, std::string_view option, std::string_view value) {
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(pos),
                 {std::string(option), std::string(value)});
  };
  // Inserting starts only after the replacing loop, and each step searches the words as the last
  // one left them. "sstpc vpn.example" with user u, password p and host h becomes "sstpc --user u
  // vpn.example", then "sstpc --password p --user u vpn.example", then "sstpc --password p --user
  // u --tls-ext h vpn.example".
  if (!username.empty() && !user_done) insert_at(1, "--user", username);
  if (!password.empty() && !password_done) {
    size_t pos = words.size();
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with("-")) {
        pos = i;
        break;
      }
    }
    insert_at(pos, "--password", password);
  }
  if (!host.empty() && !host_done) {
    size_t pos = words.size();
    for (size_t i = 1; i < words.size(); ++i) {
      if (optionConsumesValue(words[i])) {
        ++i;  // its value is not positional
        continue;
      }
      if (words[i].starts_with("-")) continue;
      pos = i;
      break;
    }
    insert_at(pos, "--tls-ext", host);
  }
  return joinDirective(prefix, words);
}

std::string patchRouteExecStartPost(std::string_view line, std::string_view subnet,
                                    std::string_view gateway) {
  std::string_view prefix;
  std::vector<std::string> words;
  if (!splitDirective(line, prefix, words)) return std::string(line);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "add") {
      words[i + 1] = std::string(subnet);
    } else if (words[i] == "via") {
      words[i + 1] = std::string(gateway);
    }
  }
  return joinDirective(prefix, words);
}

std::string mergeUnitRender(std::string_view existing_unit, std::string_view desired_unit,
                            const protocol::NodeRoute& route) {
  if (base::TrimSpace(existing_unit).empty()) {
    std::string desired = base::TrimSpaceCopy(desired_unit);
    return desired.empty() ? desired : desired + "\n";
  }
  ManagedNodeMetadata existing = parseManagedNodeMetadata(existing_unit);
  ManagedNodeMetadata desired = parseManagedNodeMetadata(desired_unit);
  auto choose = [](const std::string& want, const std::string& have) {
    std::string w = base::TrimSpaceCopy(want);
    return w.empty() ? base::TrimSpaceCopy(have) : w;
  };
  const std::string description = choose(desired.Description, existing.Description);
  const std::string username = choose(desired.Username, existing.Username);
  const std::string password = choose(desired.Password, existing.Password);
  std::string host = choose(desired.Host, existing.Host);
  const std::int64_t port = desired.SSTPPort >= 1 ? desired.SSTPPort : existing.SSTPPort;
  // The parser cut the port off the host, so it is put back here before the host goes into the
  // ExecStart line.
  if (!host.empty() && port >= 1 && port != 443) host += ":" + std::to_string(port);

  const std::string subnet = base::TrimSpaceCopy(route.remote_subnet);
  const std::string gateway = base::TrimSpaceCopy(route.remote_gateway);
  // A route needs both values; with one missing, the existing route lines are dropped below and
  // none is added.
  const bool route_present = !subnet.empty() && !gateway.empty();

  // Final newlines go first, so the split yields no empty last lines behind which a route line
  // could be appended.
  std::string_view body = existing_unit;
  while (body.ends_with('\n')) body.remove_suffix(1);
  const std::vector<std::string> lines = base::Split(body, "\n");

  std::vector<std::string> out;
  out.reserve(lines.size() + 4);
  bool description_written = false, route_written = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("Description") && !description.empty()) {
      out.push_back("Description=" + description);
      description_written = true;
    } else if (t.starts_with("ExecStart=")) {
      out.push_back(
          patchExecStartLine(line, username.empty() ? "admin" : username, password, host));
    } else if (t.starts_with("ExecStartPost=") && t.find("ip route add ") != std::string::npos) {
      if (route_present) {
        out.push_back(patchRouteExecStartPost(line, subnet, gateway));
        route_written = true;
      }
    } else if (t == "[Unit]" && !description.empty()) {
      out.push_back(line);
      // A Description on the next line is replaced in its own turn, so none is added here.
      bool next_is_description =
          i + 1 < lines.size() && base::TrimSpace(lines[i + 1]).starts_with("Description");
      if (!next_is_description) {
        out.push_back("Description=" + description);
        description_written = true;
      }
    } else {
      // Placed before [Install], the new line stays in the section above; after that header it
      // would belong to [Install].
      if (t == "[Install]" && route_present && !route_written) {
        out.push_back(routeLine(subnet, gateway));
        route_written = true;
      }
      out.push_back(line);
    }
  }
  // Reached when the unit has neither a [Unit] header nor a Description line, so both go to the
  // top.
  if (!description.empty() && !description_written) {
    out.insert(out.begin(), {"[Unit]", "Description=" + description});
  }
  // Without an [Install] header the route line goes last, in whatever section ends the unit.
  if (route_present && !route_written) out.push_back(routeLine(subnet, gateway));
  std::string merged = base::TrimSpaceCopy(base::Join(out, "\n"));
  return merged.empty() ? merged : merged + "\n";
}

}  // namespace agent
