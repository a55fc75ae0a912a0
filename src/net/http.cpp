/*
 * Stores header fields, builds responses, and decodes or normalises the text of request targets.
 * Header lookups scan one vector, which keeps arrival order and repeated names. The query lookups
 * parse the raw query anew on each call, splitting it first and decoding the pieces after, so
 * nothing is cached and a changed query takes effect at once.
 */
#include "net/http.h"

#include "base/strings.h"

namespace net {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Del must read the name before Add moves it away. The new field goes to the end, not into the old
// place: setting A in the fields A, B, A leaves B, A.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.first, name); });
}

// Gives a copy of the first match. An absent field is nullopt, which differs from a field present
// with an empty value.
std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

// Absent and empty look alike here; use Find or Has where the difference matters.
std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (base::EqualFoldAscii(n, name)) out.push_back(v);
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

// Compares with the decoded key, and letter case counts: "a%20b=1" is found under "a b".
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return {};
}

// True for a bare "debug" as well as "debug=", both of which QueryValue reports as empty.
bool Request::HasQuery(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return true;
  }
  return false;
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The body is the reason phrase, so 302 sends "Found"; a status StatusText does not list gives an
// empty body.
Response Response::Redirect(int status, std::string location) {
  Response r = Text(status, std::string(StatusText(status)));
  r.headers.Set("Location", std::move(location));
  return r;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int status) {
  // clang-format off
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
  // clang-format on
}

std::string StatusLine(int status) {
  std::string out = std::to_string(status);
  auto text = StatusText(status);
  // An unlisted code gives the bare number, with no trailing space: 299 yields "299".
  if (!text.empty()) {
    out += ' ';
    out += text;
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not decoded again: "%2541"
        // becomes "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Splitting comes before decoding, so an escaped "%26" stays inside its value instead of starting
// a new pair. "a=1&&b" gives a with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates: "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  return out;
}

// Keeps a stack of segments: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives
// "/a/c/". Escapes are not decoded, so "%2e" counts as ordinary text.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to pop, ".." is dropped, so the result cannot climb above the root:
      // "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // These are views into the argument's text, which must outlive the loop that joins them below.
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Covers "" as well as paths that cancel out, such as "/a/..".
  if (out.empty()) return "/";
  // Looks at the path as given: "/a/b/.." ends in no slash and gives "/a".
  if (path.ends_with('/')) out += '/';
  return out;
}

}  // namespace net
