// Method-and-path router. A pattern is "[METHOD ]/path": segments written
// "{name}" match one non-empty segment, a final "{name...}" or a final "/"
// matches the rest of the path (the subtree). When several patterns match,
// the one whose requests are a strict subset of the other's wins (a literal
// beats a wildcard in the same place, a method beats none); two patterns that
// overlap with neither more specific are refused. GET also answers HEAD. A
// subtree root asked for without its "/" is redirected (301). Nothing that
// fails to match answers 405: it is 404 "404 page not found".
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace vellumar::net {

class ServeMux {
 public:
  // Registers pattern; a malformed pattern or a conflict is an error and
  // changes nothing.
  base::Error Handle(std::string_view pattern, Handler h);

  // Serves one request (the mux is itself a handler).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // The registered patterns, in registration order (as written).
  std::vector<std::string> Patterns() const;
  // The pattern that would serve method and path ("" when none), with no
  // redirect taken into account. For route-table checks.
  std::string Match(std::string_view method, std::string_view target) const;

  struct Segment {
    enum Kind { Literal, Wild, Rest } kind = Literal;
    std::string text;  // literal text or wildcard name ("" for a bare "/")
  };
  struct Pattern {
    std::string text;
    std::string method;  // "" = every method
    std::vector<Segment> segs;
  };

 private:
  struct Route {
    Pattern p;
    Handler h;
  };
  const Route* find(std::string_view method, const std::vector<std::string>& segs) const;

  mutable std::shared_mutex mu_;
  std::vector<Route> routes_;
};

}  // namespace vellumar::net
