// Fixtures of the privacy, Game Center, custom page and experiment tests:
// an engine on a state holding an API-key account (with a web session)
// and some apps, in demo or in live mode against fake App Store Connect
// services on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_iris.h"
#include "fakes/keys.h"
#include "json/value.h"

namespace vellumar::engine::testing {

// An app learnt from App Store Connect ("6400000123") and one made here
// ("app_local001", known there by its bundle ID).
inline store::State pagesState() {
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  model::App remote;
  remote.ID = "6400000123";
  remote.BundleID = "com.example.remote";
  remote.Name = "Remote";
  remote.PrimaryLocale = "en-US";
  model::App local;
  local.ID = "app_local001";
  local.BundleID = "com.example.local";
  local.Name = "Local";
  local.PrimaryLocale = "de-DE";
  st.Apps = {remote, local};
  return st;
}

// How a PagesFixture starts, named at the call site:
//   PagesFixture({.demo = false, .session = false})
struct pagesOptions {
  bool demo = true;
  store::State state = pagesState();
  // The account holds a web session for the website's services.
  bool session = true;
};

class PagesFixture : public ::testing::Test {
 protected:
  explicit PagesFixture(pagesOptions o)
      : ts(o.state), h({.store = ts.get(), .demo = o.demo}) {
    ts.setSecret("acct1", fakes::GenerateECPKCS8(), o.session ? iris.SessionCookie : "");
    h.eng->ASCBaseURL = asc.BaseURL();
    h.eng->IrisBaseURL = iris.BaseURL();
    h.eng->StorePageBaseURL = "https://store.example";
  }
  // A stored state change made before the request under test.
  template <class F>
  void seed(F&& f) {
    auto err = ts->Mutate([&](store::State& s) {
      f(s);
      return base::Error();
    });
    ASSERT_FALSE(err) << err.message();
  }
  // The JSON body App Store Connect received with the n-th such request.
  json::Value sentBody(std::string_view method, std::string_view path, size_t n = 0) {
    auto reqs = asc.Requests(method, path);
    if (reqs.size() <= n) return json::Value();
    auto v = json::Parse(reqs[n].body);
    return v.ok() ? *v : json::Value();
  }
  // Requests other than the app lookup of a local app.
  size_t remoteCalls() {
    size_t n = 0;
    for (const auto& r : asc.Requests())
      if (r.path != "/v1/apps") ++n;
    return n;
  }

  fakes::FakeASC asc;
  fakes::FakeIris iris;
  TestStore ts;
  Harness h;
};

class PagesDemo : public PagesFixture {
 protected:
  PagesDemo() : PagesFixture({.demo = true}) {}
};

class PagesLive : public PagesFixture {
 protected:
  PagesLive() : PagesFixture({.demo = false}) {}
};

// A copy of element i of a JSON array (null when there is none).
inline json::Value nth(const json::Value& v, size_t i) {
  const auto* a = v.asArray();
  return a && i < a->size() ? (*a)[i] : json::Value();
}

inline std::string errorBody(int status, std::string_view detail) {
  return fakes::FakeASC::ErrorBody(status, "", detail);
}

}  // namespace vellumar::engine::testing
