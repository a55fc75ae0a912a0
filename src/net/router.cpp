#include "net/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace net {

namespace {

// Never returns, so the code after each check in add can rely on what was checked. The precision
// arguments are needed because a string_view need not end in a null byte.
[[noreturn]] void badRoute(std::string_view method, std::string_view pattern, const char* why) {
  std::fprintf(stderr, "net::Router: route %.*s %.*s: %s\n", static_cast<int>(method.size()),
               method.data(), static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

// Splits "/a/b" into {"a", "b"}; "/" gives {""} and "/a/" gives {"a", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // The pieces are views into `path`, so its text must outlive them. The path must not be empty,
  // since the first character is dropped unseen; callers check for the leading '/' first.
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  add(std::move(method), pattern, std::move(handler), Lane::kWorkers);
}

void Router::HandleInline(std::string method, std::string_view pattern, Handler handler) {
  add(std::move(method), pattern, std::move(handler), Lane::kInline);
}

void Router::HandleSlow(std::string method, std::string_view pattern, Handler handler) {
  add(std::move(method), pattern, std::move(handler), Lane::kSlow);
}

void Router::add(std::string method, std::string_view pattern, Handler handler, Lane lane) {
  if (method.empty()) badRoute(method, pattern, "empty method");
  if (!pattern.starts_with('/')) badRoute(method, pattern, "pattern must start with '/'");
  if (!handler) badRoute(method, pattern, "no handler");
  // `method` is copied, not moved, because the badRoute calls below still print it.
  Route route{method, std::string(pattern), {}, std::move(handler), lane};
  auto parts = splitPath(pattern);
  std::set<std::string_view> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.starts_with('{')) {
      if (!p.ends_with('}')) badRoute(method, pattern, "bad wildcard");
      // The size is at least 2 here, since one character cannot be both '{' and '}'. "{id}" gives
      // "id"; "{path...}" gives "path..." and loses its dots below.
      std::string_view name = p.substr(1, p.size() - 2);
      SegKind kind = SegKind::kWildcard;
      if (name.ends_with("...")) {
        if (i + 1 != parts.size()) badRoute(method, pattern, "{name...} must be last");
        name.remove_suffix(3);
        kind = SegKind::kRest;
      }
      if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
        badRoute(method, pattern, "bad wildcard name");
      }
      // Values are stored by name, so a second wildcard of the same name would overwrite the first
      // one's value.
      if (!names.insert(name).second) badRoute(method, pattern, "duplicate wildcard name");
      route.segments.push_back({kind, std::string(name)});
    } else {
      if (p.find_first_of("{}") != std::string_view::npos) badRoute(method, pattern, "bad segment");
      route.segments.push_back({SegKind::kLiteral, std::string(p)});
    }
  }
  // Wildcard names do not tell routes apart: "/a/{x}" and "/a/{y}" match the same paths, so find
  // could not choose between them. "/a/{x}" and "/b/{x}" have the same kinds of segment but
  // different literals, so both are kept.
  for (const Route& other : routes_) {
    if (other.method == route.method && other.segments.size() == route.segments.size() &&
        compareSpecificity(other, route) == 0) {
      bool same = true;
      for (size_t i = 0; i < route.segments.size(); ++i) {
        if (route.segments[i].kind == SegKind::kLiteral &&
            route.segments[i].text != other.segments[i].text) {
          same = false;
        }
      }
      if (same) badRoute(method, pattern, "registered twice");
    }
  }
  routes_.push_back(std::move(route));
}

// With `values` null this only tests, which lets find try routes without decoding anything; Serve
// calls it again on the winner to collect the values.
bool Router::match(const Route& route, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string, std::less<>>* values) {
  const auto& pat = route.segments;
  for (size_t i = 0; i < pat.size(); ++i) {
    const Segment& s = pat[i];
    // Tested before the length check, so the rest may be empty: "/a/{p...}" takes "/a" and "/a/"
    // with the value "", and "/a/b/c" with "b/c".
    if (s.kind == SegKind::kRest) {
      if (values != nullptr) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          rest += segs[j];
        }
        (*values)[s.text] = PercentDecode(rest);
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      if (segs[i] != s.text) return false;
    } else {
      if (segs[i].empty()) return false;
      // Decoding comes after splitting, so an encoded slash stays inside its segment's value
      // instead of starting a new segment.
      if (values != nullptr) (*values)[s.text] = PercentDecode(segs[i]);
    }
  }
  // The loop covers only the pattern's segments; a path with more of them fails here.
  return pat.size() == segs.size();
}

// The first differing kind decides, whatever follows: "/a/{x}" beats "/{y}/b" because 2 - 1 is
// positive at the first segment. This relies on the numeric order of SegKind.
int Router::compareSpecificity(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = static_cast<int>(a.segments[i].kind), kb = static_cast<int>(b.segments[i].kind);
    if (ka != kb) return ka - kb;
  }
  // Both matched the same path, so lengths differ only where a rest wildcard sits; the longer
  // one spells out more of the path.
  return static_cast<int>(a.segments.size()) - static_cast<int>(b.segments.size());
}

const Router::Route* Router::find(const Request& req, const std::vector<std::string_view>& segs,
                                  std::set<std::string>* allowed) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!match(route, segs, nullptr)) continue;
    // Noted before the method is tested, so that Serve can tell a known path with the wrong method
    // (405) from an unknown one (404).
    allowed->insert(route.method);
    bool method_ok = route.method == req.method || (req.method == "HEAD" && route.method == "GET");
    if (!method_ok) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // The tie rule works in either order of registration: a HEAD route replaces a GET route, but
    // not the other way round.
    int cmp = compareSpecificity(route, *best);
    // On equal shapes an explicit HEAD route beats the GET route serving HEAD.
    if (cmp > 0 || (cmp == 0 && route.method == req.method && best->method != req.method)) {
      best = &route;
    }
  }
  return best;
}

Response Router::Serve(Request& req) const {
  if (req.path.empty() || req.path[0] != '/') return Response::Text(400, "Bad Request");
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = clean;
    if (!req.query.empty()) location += "?" + req.query;
    return Response::Redirect(301, std::move(location));
  }

  auto segs = splitPath(req.path);
  std::set<std::string> allowed;
  if (const Route* best = find(req, segs, &allowed)) {
    req.path_values.clear();
    match(*best, segs, &req.path_values);
    req.route_pattern = best->pattern;
    return best->handler(req);
  }
  if (allowed.empty()) return Response::Text(404, "Not Found");
  if (allowed.contains("GET")) allowed.insert("HEAD");
  Response res = Response::Text(405, "Method Not Allowed");
  res.headers.Set("Allow",
                  base::Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
  return res;
}

// The path test here must stay the same as the ones in Serve, or a request could be given the lane
// of a route that does not answer it.
Lane Router::LaneOf(const Request& req) const {
  if (req.path.empty() || req.path[0] != '/' || CleanPath(req.path) != req.path) {
    return Lane::kInline;
  }
  std::set<std::string> allowed;
  const Route* best = find(req, splitPath(req.path), &allowed);
  return best == nullptr ? Lane::kInline : best->lane;
}

Handler Router::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

Service Router::AsService() const {
  return {AsHandler(), [this](const Request& req) { return LaneOf(req); }};
}

}  // namespace net
