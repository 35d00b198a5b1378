/*
 * Routes requests by method and path: pattern texts are parsed into segments, and the most
 * specific pattern that matches a request supplies its handler. Handle refuses a pattern that
 * overlaps an earlier one unless one of the two is more specific, and this rule lets find pick a
 * clear winner in one pass, whatever the order of registration. ServeHTTP redirects unclean paths
 * first, then looks up the route, and either redirects to the path with a trailing slash or stores
 * the wildcard values and calls the handler. The lock mu_ guards the routes and is released before
 * a handler runs.
 */
#include "net/mux.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vellumar::net {

namespace {

using Segment = ServeMux::Segment;
using Pattern = ServeMux::Pattern;

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Splits "GET /a/{id}/{rest...}" into the method GET and the segments Literal a, Wild id and Rest
// rest. A trailing slash becomes a Rest without a name, so "/" alone is one unnamed Rest that
// covers every path.
base::Result<Pattern> parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  // Without a blank the method stays empty, which means any method. Text before the first blank is
  // always taken as the method, so "/a b" fails as an invalid method.
  if (auto sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    for (char c : p.method)
      if (c < 'A' || c > 'Z') return base::Errorf("invalid method {} in pattern", base::Quote(p.method));
    if (p.method.empty()) return base::Error::New("empty method in pattern");
  }
  if (rest.empty() || rest[0] != '/') return base::Errorf("pattern {}: path must begin with \"/\"", base::Quote(text));
  rest.remove_prefix(1);
  std::vector<std::string> names;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) return base::Errorf("pattern {}: empty segment", base::Quote(text));
      p.segs.push_back({Segment::Rest, ""});
      break;
    }
    if (seg.front() == '{') {
      // A lone "{" fails here too, so the subtraction of 2 below cannot wrap around.
      if (seg.back() != '}') return base::Errorf("pattern {}: bad wildcard segment", base::Quote(text));
      std::string_view name = seg.substr(1, seg.size() - 2);
      Segment s{Segment::Wild, ""};
      // A bare "{...}" is not longer than 3 inside its braces, so it stays a Wild and is then
      // refused for its dots by validName.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (!last) return base::Errorf("pattern {}: {{...}} wildcard not at end", base::Quote(text));
        name.remove_suffix(3);
        s.kind = Segment::Rest;
      }
      if (!validName(name)) return base::Errorf("pattern {}: bad wildcard name", base::Quote(text));
      for (const auto& n : names)
        if (n == name) return base::Errorf("pattern {}: duplicate wildcard name {}", base::Quote(text), base::Quote(n));
      names.emplace_back(name);
      s.text = std::string(name);
      p.segs.push_back(std::move(s));
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos)
        return base::Errorf("pattern {}: braces must surround a whole segment", base::Quote(text));
      p.segs.push_back({Segment::Literal, std::string(seg)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

bool methodMatches(const std::string& pm, std::string_view m) {
  return pm.empty() || pm == m || (pm == "GET" && m == "HEAD");
}

// True if every method that a accepts is accepted by b as well. GET accepts HEAD too, so HEAD lies
// within GET but not the other way round.
bool methodSubset(const std::string& a, const std::string& b) {
  if (b.empty()) return true;
  if (a.empty()) return false;
  return a == b || (a == "HEAD" && b == "GET");
}

// Two method sets are either nested or disjoint, so testing containment both ways is enough to
// find an overlap.
bool methodOverlap(const std::string& a, const std::string& b) {
  return methodSubset(a, b) || methodSubset(b, a);
}

// True if every path that a matches is matched by b as well: "/a/{x}" lies within "/a/", but "/a/"
// does not lie within "/a/{x}".
bool pathSubset(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (size_t i = 0;; i++) {
    if (i == b.size()) return i == a.size();
    // A Rest needs at least one segment, if only an empty one, so "/a" is not within "/a/". This
    // test comes before the one for a Rest in a, so that two of them at the same place count as
    // contained.
    if (b[i].kind == Segment::Rest) return i < a.size();
    if (i == a.size()) return false;
    if (a[i].kind == Segment::Rest) return false;
    if (b[i].kind == Segment::Wild) continue;
    if (a[i].kind != Segment::Literal || a[i].text != b[i].text) return false;
  }
}

// True if some path matches both, though neither need contain the other: "/{x}/b" and "/a/{y}"
// meet at "/a/b".
bool pathOverlap(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (size_t i = 0;; i++) {
    if (i == a.size() || i == b.size()) return i == a.size() && i == b.size();
    if (a[i].kind == Segment::Rest || b[i].kind == Segment::Rest) return true;
    if (a[i].kind == Segment::Literal && b[i].kind == Segment::Literal && a[i].text != b[i].text) return false;
  }
}

bool subset(const Pattern& a, const Pattern& b) {
  return methodSubset(a.method, b.method) && pathSubset(a.segs, b.segs);
}

// Patterns that match the same requests, such as "/{x}" and "/{y}", contain each other, so neither
// is more specific and Handle refuses the second.
bool moreSpecific(const Pattern& a, const Pattern& b) { return subset(a, b) && !subset(b, a); }

bool matchPath(const std::vector<Segment>& p, const std::vector<std::string>& segs) {
  for (size_t i = 0;; i++) {
    if (i == p.size()) return i == segs.size();
    if (p[i].kind == Segment::Rest) return i < segs.size();
    if (i == segs.size()) return false;
    if (p[i].kind == Segment::Wild) {
      // "/a/" ends in an empty segment, which a Wild must not take; otherwise "/a/{id}" would
      // match with an empty id.
      if (segs[i].empty()) return false;
    } else if (segs[i] != p[i].text) {
      return false;
    }
  }
}

// A subtree pattern matches its own root "exactly"; any other match of a
// subtree pattern is a match of something below it.
bool exactMatch(const Pattern& p, const std::vector<std::string>& segs) {
  if (p.segs.empty() || p.segs.back().kind != Segment::Rest) return true;
  // Equal sizes mean the Rest covers just the last segment. They also show that segs is not empty,
  // so back() is valid.
  return p.segs.size() == segs.size() && segs.back().empty();
}

std::string joinEscapedPath(const std::vector<std::string_view>& raw) {
  std::string out;
  for (auto s : raw) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

base::Error ServeMux::Handle(std::string_view pattern, Handler h) {
  auto p = parsePattern(pattern);
  if (!p.ok()) return p.error();
  if (!h) return base::Errorf("pattern {}: nil handler", base::Quote(pattern));
  std::unique_lock lock(mu_);
  for (const auto& r : routes_) {
    if (!methodOverlap(p->method, r.p.method) || !pathOverlap(p->segs, r.p.segs)) continue;
    // "GET /{x}" and "/a" are refused together: both match GET /a, but the first is narrower in
    // its method and the second in its path.
    if (moreSpecific(*p, r.p) || moreSpecific(r.p, *p)) continue;
    return base::Errorf("pattern {} conflicts with pattern {}", base::Quote(p->text), base::Quote(r.p.text));
  }
  routes_.push_back(Route{std::move(p).value(), std::move(h)});
  return {};
}

// The caller must hold mu_ and may use the result only while holding it, since it points into
// routes_, where a push_back can move the elements.
const ServeMux::Route* ServeMux::find(std::string_view method, const std::vector<std::string>& segs) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!methodMatches(r.p.method, method) || !matchPath(r.p.segs, segs)) continue;
    // Two routes that match one request overlap, so Handle has made sure that one of them is more
    // specific.
    if (!best || moreSpecific(r.p, best->p)) best = &r;
  }
  return best;
}

std::vector<std::string> ServeMux::Patterns() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.p.text);
  return out;
}

// Gives the pattern text found by lookup alone, without the redirects of ServeHTTP. A target that
// does not parse and a path without a route both give an empty string.
std::string ServeMux::Match(std::string_view method, std::string_view target) const {
  auto req = Request::Make(std::string(method), target);
  if (!req.ok()) return {};
  std::shared_lock lock(mu_);
  const Route* r = find(method, req->Segments);
  return r ? r->p.text : std::string();
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Empty segments (a doubled "/") are cleaned away by a redirect, as the
  // path a handler sees is always clean. The last empty segment is the
  // trailing "/", which stays.
  std::vector<std::string_view> rawSegs;
  {
    std::string_view raw = r.RawPath.empty() ? std::string_view("/") : std::string_view(r.RawPath);
    raw.remove_prefix(1);
    for (;;) {
      size_t slash = raw.find('/');
      rawSegs.push_back(raw.substr(0, slash));
      if (slash == std::string_view::npos) break;
      raw = raw.substr(slash + 1);
    }
  }
  if (r.Segments.size() != rawSegs.size()) {
    // A request not built by Request::Make: derive the segments now.
    auto made = Request::Make(r.Method, r.RawPath.empty() ? "/" : r.RawPath);
    if (!made.ok()) {
      Error(w, made.error().message(), 400);
      return;
    }
    r.Segments = made->Segments;
  }
  bool dirty = false;
  for (size_t i = 0; i + 1 < r.Segments.size(); i++)
    if (r.Segments[i].empty()) dirty = true;
  if (dirty && r.Method != "CONNECT") {
    std::vector<std::string_view> clean;
    // Raw segments keep their escapes in the new address. "/a//b/" splits into a, empty, b, empty
    // and becomes "/a/b/".
    for (size_t i = 0; i < rawSegs.size(); i++)
      if (!rawSegs[i].empty() || i + 1 == rawSegs.size()) clean.push_back(rawSegs[i]);
    std::string url = joinEscapedPath(clean);
    if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
    Redirect(w, r, url, 301);
    return;
  }

  Handler h;
  const Pattern* matched = nullptr;
  std::string redirect;
  {
    std::shared_lock lock(mu_);
    const Route* route = find(r.Method, r.Segments);
    bool endsSlash = !r.Segments.empty() && r.Segments.back().empty();
    // With "/" and "/docs/" registered, a request for /docs first finds "/", which is not exact.
    // The retry with an empty last segment finds "/docs/" exactly, so the client is redirected
    // there. A pattern "/docs" would be exact and prevent this.
    if ((!route || !exactMatch(route->p, r.Segments)) && !endsSlash) {
      auto more = r.Segments;
      more.emplace_back();
      const Route* r2 = find(r.Method, more);
      if (r2 && exactMatch(r2->p, more)) {
        redirect = (r.RawPath.empty() ? "/" : r.RawPath) + "/";
        if (!r.RawQuery.empty()) redirect += "?" + r.RawQuery;
      }
    }
    if (redirect.empty() && route) {
      h = route->h;
      matched = &route->p;
      // Wildcard values, read by name in the handler.
      for (size_t i = 0; i < route->p.segs.size(); i++) {
        const auto& s = route->p.segs[i];
        if (s.kind == Segment::Wild) {
          // A successful match pairs segment i of the pattern with segment i of the path, so the
          // index is in range.
          r.SetPathValue(s.text, r.Segments[i]);
        } else if (s.kind == Segment::Rest && !s.text.empty()) {
          std::string v;
          // For "/f/{p...}" the path /f/x/y gives p the value "x/y", and /f/ gives it an empty
          // one.
          for (size_t j = i; j < r.Segments.size(); j++) {
            if (j > i) v += '/';
            v += r.Segments[j];
          }
          r.SetPathValue(s.text, v);
        }
      }
    }
  }
  if (!redirect.empty()) {
    Redirect(w, r, redirect, 301);
    return;
  }
  (void)matched;
  if (!h) {
    NotFound(w, r);
    return;
  }
  // This is a copy taken under the lock, so a long-running handler does not hold up Handle.
  h(w, r);
}

}  // namespace vellumar::net
