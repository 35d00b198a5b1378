/*
 * Drives the router with requests run in process and compares the replies with tables of expected
 * results. The routing tests share one mux whose handlers write their own name and captured
 * values, so a reply body shows which route won and what its wildcards held. Tests about
 * registration build a mux of their own, because a pattern left over from another case could cause
 * a conflict. The last tests call the request parser, the body reader and the header map directly.
 */
#include "net/mux.h"

#include <gtest/gtest.h>

namespace vellumar::net {
namespace {

// Each route answers its own pattern plus the wildcard values it saw.
Handler echo(std::string name, std::vector<std::string> vars = {}) {
  // Captures by copy because the handler runs long after echo has returned. The order of vars
  // fixes the order in the body: {"id", "aid"} gives "asset-delete|id=42|aid=specs".
  return [name, vars](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& v : vars) out += "|" + v + "=" + r.PathValue(v);
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(out);
  };
}

ServeMux& sampleMux() {
  // Built on the first call and kept for the whole run, since AsHandler hands out lambdas that
  // hold a plain pointer to the mux. The checks inside are EXPECT rather than ASSERT because a
  // fatal assertion cannot be used in a function that returns a value.
  static ServeMux* mux = [] {
    auto* m = new ServeMux();
    EXPECT_FALSE(m->Handle("GET /api/health", echo("health")));
    EXPECT_FALSE(m->Handle("GET /api/account/apps/{id}", echo("app", {"id"})));
    EXPECT_FALSE(m->Handle("GET /api/account/apps/{id}/assets/specs", echo("specs", {"id"})));
    // The literal "specs" route above is for GET, so a DELETE of .../assets/specs lands here with
    // aid=specs.
    EXPECT_FALSE(m->Handle("DELETE /api/account/apps/{id}/assets/{aid}", echo("asset-delete", {"id", "aid"})));
    EXPECT_FALSE(m->Handle("POST /api/account/profiles/cleanup", echo("cleanup")));
    EXPECT_FALSE(m->Handle("POST /api/account/profiles/{id}/rebuild", echo("rebuild", {"id"})));
    EXPECT_FALSE(m->Handle("GET /a/b", echo("a-b")));
    EXPECT_FALSE(m->Handle("GET /a/{x}", echo("a-x", {"x"})));
    EXPECT_FALSE(m->Handle("GET /files/{rest...}", echo("files", {"rest"})));
    EXPECT_FALSE(m->Handle("/install/", echo("install")));
    // Catches whatever the other routes miss, so no well-formed request to this mux gets a 404;
    // that case needs a mux without this route.
    EXPECT_FALSE(m->Handle("/", echo("console")));
    return m;
  }();
  return *mux;
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;      // expected body ("" for none)
  const char* location;  // expected Location on redirects
};

class MuxRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(MuxRouting, ServesTheMostSpecificPattern) {
  const auto& c = GetParam();
  auto rep = ServeInProcess(sampleMux().AsHandler(), c.method, c.target);
  EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target;
  // A redirect is judged by its Location alone and other replies by their body alone, so the
  // unused column of a row is left empty and is not compared.
  if (c.status == 301) {
    EXPECT_EQ(rep.header.Get("Location"), c.location) << c.target;
  } else {
    EXPECT_EQ(rep.body, c.body) << c.method << " " << c.target;
  }
}

// Empty segments tell the wildcard kinds apart: "/files/" still matches {rest...} with an empty
// value, while "/api/account/apps/" does not match {id} and falls to "console". A redirect keeps
// the query, so "/install?x=1" leads to "/install/?x=1".
INSTANTIATE_TEST_SUITE_P(
    Table, MuxRouting,
    ::testing::Values(
        RouteCase{"GET", "/api/health", 200, "health", ""},
        // GET answers HEAD, without a body.
        RouteCase{"HEAD", "/api/health", 200, "", ""},
        // A method not registered for the path falls through to the catch-all, never 405.
        RouteCase{"PUT", "/api/health", 200, "console", ""},
        RouteCase{"GET", "/api/account/apps/42", 200, "app|id=42", ""},
        RouteCase{"GET", "/api/account/apps/42/assets/specs", 200, "specs|id=42", ""},
        RouteCase{"DELETE", "/api/account/apps/42/assets/specs", 200, "asset-delete|id=42|aid=specs", ""},
        RouteCase{"POST", "/api/account/profiles/cleanup", 200, "cleanup", ""},
        RouteCase{"POST", "/api/account/profiles/p1/rebuild", 200, "rebuild|id=p1", ""},
        RouteCase{"GET", "/a/b", 200, "a-b", ""},
        RouteCase{"GET", "/a/c", 200, "a-x|x=c", ""},
        // An escaped "/" stays inside its segment.
        RouteCase{"GET", "/a/c%2Fd", 200, "a-x|x=c/d", ""},
        RouteCase{"GET", "/a/%E4%B8%AD", 200, "a-x|x=中", ""},
        RouteCase{"GET", "/files/x/y/z.txt", 200, "files|rest=x/y/z.txt", ""},
        RouteCase{"GET", "/files/", 200, "files|rest=", ""},
        // Wildcards match one non-empty segment only.
        RouteCase{"GET", "/api/account/apps/", 200, "console", ""},
        RouteCase{"GET", "/api/account/apps/1/2", 200, "console", ""},
        RouteCase{"GET", "/install/ca.cer", 200, "install", ""},
        RouteCase{"POST", "/install/", 200, "install", ""},
        RouteCase{"GET", "/install", 301, "", "/install/"},
        RouteCase{"GET", "/install?x=1", 301, "", "/install/?x=1"},
        RouteCase{"GET", "//api//health", 301, "", "/api/health"},
        RouteCase{"GET", "/", 200, "console", ""},
        RouteCase{"OPTIONS", "/whatever", 200, "console", ""}));

TEST(Mux, UnmatchedIs404NeverMethodNotAllowed) {
  ServeMux m;
  ASSERT_FALSE(m.Handle("GET /api/health", echo("health")));
  for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
    // GET must ask for an unknown path, as the one registered route would answer it; the other
    // methods ask for the registered path to show that it gives 404 too. The string_view makes the
    // comparison one of text, not of pointers.
    const char* target = std::string_view(method) == "GET" ? "/api/nothing" : "/api/health";
    auto rep = ServeInProcess(m.AsHandler(), method, target);
    EXPECT_EQ(rep.status, 404) << method;
    EXPECT_EQ(rep.body, "404 page not found\n") << method;
    EXPECT_EQ(rep.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

struct ConflictCase {
  const char* first;
  const char* second;
  bool conflict;
};

class MuxConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(MuxConflicts, RefusesEqualSpecificity) {
  const auto& c = GetParam();
  ServeMux m;
  // Fatal on failure: if the first pattern were refused, the result for the second would say
  // nothing about conflicts.
  ASSERT_FALSE(m.Handle(c.first, echo("1")));
  auto err = m.Handle(c.second, echo("2"));
  EXPECT_EQ(static_cast<bool>(err), c.conflict) << c.first << " / " << c.second << ": " << err.message();
  if (c.conflict) {
    EXPECT_EQ(m.Patterns().size(), 1u);  // a refused pattern changes nothing
    EXPECT_NE(err.message().find("conflicts with"), std::string::npos);
  }
}

// "/a/{x}/c" and "/{y}/b/c" both match /a/b/c, yet each also matches paths the other does not, so
// neither is narrower. "GET /" is narrower by method and "/index.html" by path, which is also a
// conflict. "HEAD /x" beside "GET /x" is allowed because it takes over just part of what GET
// answers.
INSTANTIATE_TEST_SUITE_P(Table, MuxConflicts,
                         ::testing::Values(ConflictCase{"GET /a/{x}", "GET /a/{y}", true},
                                           ConflictCase{"GET /a/b", "GET /a/b", true},
                                           ConflictCase{"/a/{x}/c", "/{y}/b/c", true},
                                           ConflictCase{"GET /", "/index.html", true},
                                           ConflictCase{"GET /x", "/x", false},
                                           ConflictCase{"GET /x", "HEAD /x", false},
                                           ConflictCase{"/x/", "/x/{y}", false},
                                           ConflictCase{"POST /p/cleanup", "POST /p/{id}", false},
                                           ConflictCase{"GET /a/{id}/b", "GET /a/{x}/c", false},
                                           ConflictCase{"GET /a/{x}", "POST /a/{y}", false},
                                           ConflictCase{"/install/", "/", false}));

TEST(Mux, RefusesMalformedPatterns) {
  for (const char* p : {"", "GET", "get /x", "x", "/a//b", "/{x}y", "/a{x}", "/{a}/{a}", "/{x...}/y", "/{}",
                        "/{1x}"}) {
    // A new mux for each pattern, so an error can come from the pattern itself but not from a
    // conflict with an earlier one.
    ServeMux m;
    EXPECT_TRUE(m.Handle(p, echo("x"))) << p;
  }
}

TEST(Mux, MatchReportsThePatternForRouteChecks) {
  auto& m = sampleMux();
  EXPECT_EQ(m.Match("DELETE", "/api/account/apps/9/assets/a1"), "DELETE /api/account/apps/{id}/assets/{aid}");
  // The result is the pattern as registered, so a HEAD request reports the GET route that answers
  // it.
  EXPECT_EQ(m.Match("HEAD", "/api/health"), "GET /api/health");
  EXPECT_EQ(m.Match("PATCH", "/api/account/apps/9"), "/");
}

struct BadTarget {
  const char* target;
};

class RequestTargets : public ::testing::TestWithParam<BadTarget> {};

TEST_P(RequestTargets, HostilePathsAreRefused) {
  auto r = Request::Make("GET", GetParam().target);
  EXPECT_FALSE(r.ok()) << GetParam().target;
  // The same request in process answers 400 and reaches no handler.
  bool reached = false;
  auto rep = ServeInProcess([&](ResponseWriter&, Request&) { reached = true; }, "GET", GetParam().target);
  EXPECT_EQ(rep.status, 400);
  EXPECT_FALSE(reached);
}

// Backslashes and dot segments appear both plain and percent-encoded, so a check of the raw text
// alone would not pass. An encoded "/" is not among them: the routing table accepts "/a/c%2Fd".
INSTANTIATE_TEST_SUITE_P(Table, RequestTargets,
                         ::testing::Values(BadTarget{"/../etc/passwd"}, BadTarget{"/a/./b"},
                                           BadTarget{"/assets/%2e%2e/%2e%2e/secret"}, BadTarget{"/a\\b"},
                                           BadTarget{"/a%5c..%5csecret"}, BadTarget{"/a%00b"},
                                           BadTarget{"/a%zz"}, BadTarget{"/a%4"}, BadTarget{"relative"},
                                           BadTarget{""}));

TEST(Request, ParsesTargetAndQuery) {
  auto r = Request::Make("GET", "/api/logs?scope=UPLOAD&x=a%20b&x=2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Path, "/api/logs");
  // The raw query keeps its escapes and drops the "?"; QueryValue decodes, and for the repeated x
  // it returns the first value, "a b", not "2".
  EXPECT_EQ(r->RawQuery, "scope=UPLOAD&x=a%20b&x=2");
  EXPECT_EQ(r->QueryValue("scope"), "UPLOAD");
  EXPECT_EQ(r->QueryValue("x"), "a b");
  EXPECT_EQ(r->QueryValue("missing"), "");
}

TEST(Request, BodyCapsRefuseOneBytePastTheLimit) {
  // The limit is inclusive: 1000 bytes pass a cap of 1000, and 1001 give an error instead of a
  // shortened body.
  for (int extra : {0, 1}) {
    Request r;
    r.body = StringBody(std::string(1000 + extra, 'x'));
    auto all = r.ReadAll(1000);
    if (extra == 0) {
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all->size(), 1000u);
    } else {
      ASSERT_FALSE(all.ok());
      EXPECT_TRUE(base::Is(all.error(), ErrBodyTooLarge));
      EXPECT_EQ(all.error().message(), "http: request body too large");
    }
  }
}

TEST(HeaderMap, NamesCompareWithoutCase) {
  HeaderMap h;
  h.Add("content-type", "a");
  h.Add("X-CUSTOM-thing", "1");
  h.Add("x-custom-thing", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("X-Custom-Thing").size(), 2u);
  // Entry 0 is the content type, so entry 1 is the first custom header, its name now in canonical
  // case although it was added as "X-CUSTOM-thing".
  EXPECT_EQ(h.Entries()[1].first, "X-Custom-Thing");
  // Set replaces both values added above, whereas Add kept them side by side.
  h.Set("X-CUSTOM-THING", "3");
  EXPECT_EQ(h.Values("x-custom-thing"), std::vector<std::string>{"3"});
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
}

}  // namespace
}  // namespace vellumar::net
