// The write sweep: every write route of a family, run against the stateful
// App Store Connect fake with one fault injected at each remote call the
// route makes (found by recording a clean run) for each fault class, then
// retried once with the same body. After each reply the state document is
// compared with the fake: nothing lost, nothing duplicated, nothing claimed
// that did not happen.
//
// A family adds its rows in its own <family>_sweep_test.cpp:
//
//   sweepFamily f;
//   f.name = "testflight";
//   f.state = [] { return liveAppState() + the family's records; };
//   f.seed = [](fakes::FakeASC& asc) { asc.Put(...); };        // the same records there
//   f.compare = [](const store::State& st, const fakes::FakeASC& asc) { return differences; };
//   f.routes = {{"group create", "POST", "/api/account/apps/100/beta-groups", R"({"name":"N"})",
//                [](const fakes::FakeASC& asc) { return a group "N" exists; }}, ...};
//   TEST(WriteSweep, TestFlight) { expectAllHeld(runSweep(f)); }
//
// A row's setup (optional) runs after the seed, before the request: edits
// made at the fake behind the engine's back, a refresh through the engine.
// Every case starts from f.state() and f.seed() afresh on one engine and
// one fake for the whole family, so a family run costs its cases' requests
// and little more.
//
// Checks, per case:
//   first reply 2xx  → holds(fake) and compare() finds nothing;
//   first reply else → compare() finds nothing beyond the drift the row set
//                      up (an edit behind the engine's back), unless the
//                      reply says outcome "unknown" (the one honest answer
//                      left); a row whose right answer is a refusal (a 409
//                      naming a colleague's object) keeps that drift too;
//   the retry        → holds(fake), compare() finds nothing, and the status
//                      is 2xx (or the row's retryAlso, e.g. 404 for a delete
//                      the first attempt finished).
// A row whose right answer is not 2xx (expect: a group deleted on the
// website answers 404) has that status stand for 2xx above.
// Each route's clean run counts as a case too. The figures ("testflight:
// 96 cases, 96 held") are printed for the note.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/commerce/app_ops_testutil.h"
#include "fakes/fake_asc.h"

namespace vellumar::engine::testing {

struct sweepWorld;

struct sweepRoute {
  std::string name;
  std::string method, path, body;
  // The request's change holds at the fake.
  std::function<bool(const fakes::FakeASC&)> holds;
  // Runs after the seed, before the request (may be empty).
  std::function<void(sweepWorld&)> setup;
  // A status the retry may answer besides 2xx (0: none).
  int retryAlso = 0;
  // The status the clean run and the retry must answer when it is not a
  // 2xx one (a record deleted on the website: 404); 0 for 2xx.
  int expect = 0;
  // The body's Content-Type when it is not JSON (a multipart upload).
  std::string contentType;
};

struct sweepFamily {
  std::string name;
  std::function<store::State()> state;
  std::function<void(fakes::FakeASC&)> seed;
  // Runs once on the family's fake, before its first case (may be empty):
  // routes and rules that ClearResources keeps, such as asset uploads.
  std::function<void(fakes::FakeASC&)> prepare;
  // The differences between the store and the fake for the family's
  // records, duplicates on either side included; empty when they agree.
  std::function<std::vector<std::string>(const store::State&, const fakes::FakeASC&)> compare;
  std::vector<sweepRoute> routes;
};

struct sweepTally {
  std::string family;
  int run = 0, held = 0;
  std::vector<std::string> failures;  // one line per case that did not hold
  // Per route, in the family's order: its name, cases run and held.
  struct routeTally {
    std::string name;
    int run = 0, held = 0;
  };
  std::vector<routeTally> routes;
};

// One engine (live, in process) and one stateful fake with App Store
// Connect's business rules, shared by a family's cases.
struct sweepWorld {
  sweepWorld() : ts(liveAppState()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    asc.EnableState();
    asc.ModelBusinessRules();
  }
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
};

namespace sweep_detail {

inline bool outcomeUnknown(const Reply& r) { return r.json()["outcome"].stringOr("") == "unknown"; }

inline std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : "; ") + x;
  return s;
}

// Puts the family's starting point in place on both sides.
inline void reset(sweepWorld& w, const sweepFamily& f, const sweepRoute& route) {
  w.asc.ClearFaults();
  w.asc.ClearResources();
  w.asc.Put("apps", "100", json::Object{{"bundleId", "com.example.app"}});
  if (f.seed) f.seed(w.asc);
  store::State want = f.state();
  EXPECT_FALSE(w.ts->Mutate([&](store::State& st) {
    static_cast<store::State&>(st) = want;
    return base::Error();
  }));
  w.h.eng->invalidateAllCaches();
  w.h.eng->rateHolds.Clear();
  w.h.eng->ASCTimeLimit = std::chrono::seconds(60);
  if (route.setup) route.setup(w);
  w.asc.ClearRequests();
}

inline Reply send(sweepWorld& w, const sweepRoute& route) {
  if (!route.contentType.empty())
    return w.h.call(route.method, route.path, {{"Content-Type", route.contentType}}, route.body);
  return route.body.empty() ? w.h.call(route.method, route.path) : w.h.send(route.method, route.path, route.body);
}

// What is wrong after a reply; empty when the case holds so far. drift:
// the differences the row set up on purpose (an edit behind the engine's
// back), which a failed reply may leave as they were.
inline std::string check(const sweepWorld& w, const sweepFamily& f, const sweepRoute& route, const Reply& rep,
                         bool retry, const std::vector<std::string>& drift) {
  auto diff = f.compare(w.ts.snapshot(), w.asc);
  bool ok2xx = route.expect ? rep.status == route.expect : rep.status >= 200 && rep.status < 300;
  // A failed reply, or a refusal that is the row's right answer (a 409
  // naming a colleague's object), leaves the drift set up as it was.
  if ((!retry && !ok2xx) || (route.expect >= 400 && rep.status == route.expect))
    std::erase_if(diff, [&](const std::string& d) { return std::find(drift.begin(), drift.end(), d) != drift.end(); });
  // A failure reply that names what it left at App Store Connect ("left
  // <id> at App Store Connect …" in done) says so honestly.
  const json::Value body = rep.json();
  const json::Value* done = body.find("done");
  if (!retry && !ok2xx && done && done->asArray())
    for (const auto& step : *done->asArray()) {
      std::string text = step.stringOr("");
      if (text.rfind("left ", 0) != 0) continue;
      std::string id = text.substr(5, text.find(' ', 5) - 5);
      std::erase_if(diff, [&](const std::string& d) { return d.find(id) != std::string::npos; });
    }
  if (retry) {
    if (!ok2xx && rep.status != route.retryAlso) return fmt::format("retry answered {}: {}", rep.status, rep.body);
    if (!route.holds(w.asc)) return "the retry's change is not at App Store Connect";
  } else if (ok2xx && !route.holds(w.asc)) {
    return fmt::format("answered {} for a change App Store Connect does not hold", rep.status);
  }
  if (!diff.empty() && (retry || ok2xx || !outcomeUnknown(rep)))
    return fmt::format("after a {} reply the store and App Store Connect differ: {}", rep.status, joined(diff));
  return {};
}

}  // namespace sweep_detail

// One case of a route: a fault at the nth request of a call's method and
// path; for a creation also, when lookup is set, a 500 at the lookup that
// follows it (its lookupNth request).
struct sweepCase {
  fakes::RecordedRequest call;
  int nth = 0;
  fakes::FakeASC::Fault fault;
  std::string name;
  std::optional<fakes::RecordedRequest> lookup;
  int lookupNth = 0;
};

// The cases of a clean run's calls: every fault class at each call; at each
// creation (POST) also a write App Store Connect finishes only after the
// client's limit ("late"), and a lost reply whose lookup again fails
// ("lost+lookup 500": the lookup the kit made before it, once more).
inline std::vector<sweepCase> casesOf(const std::vector<fakes::RecordedRequest>& calls) {
  using Fault = fakes::FakeASC::Fault;
  std::vector<sweepCase> out;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < calls.size(); i++) {
    const auto& call = calls[i];
    int nth = ++seen[call.method + " " + call.path];
    for (const auto& fault : fakes::FakeASC::EveryFault()) out.push_back({call, nth, fault, fault.Name(), std::nullopt, 0});
    if (call.method != "POST") continue;
    out.push_back({call, nth, Fault::LateApply(), "late", std::nullopt, 0});
    for (size_t j = i; j-- > 0;) {
      if (calls[j].method != "GET") continue;
      out.push_back({call, nth, Fault::Lost(), "lost+lookup 500", calls[j], seen["GET " + calls[j].path] + 1});
      break;
    }
  }
  return out;
}

// Runs every route of the family × each remote call of its clean run ×
// each fault class; prints and returns the figures.
inline sweepTally runSweep(const sweepFamily& f) {
  using namespace sweep_detail;
  sweepWorld w;
  if (f.prepare) f.prepare(w.asc);
  sweepTally t;
  t.family = f.name;
  for (const auto& route : f.routes) {
    const int runBefore = t.run, heldBefore = t.held;
    reset(w, f, route);
    const auto drift = f.compare(w.ts.snapshot(), w.asc);
    // The clean run is a case of its own: a route that fails without any
    // fault holds none of its faults either (its calls are swept anyway).
    Reply clean = send(w, route);
    auto calls = w.asc.Requests();
    std::string broken = check(w, f, route, clean, false, drift);
    bool cleanOK = route.expect ? clean.status == route.expect : clean.status >= 200 && clean.status < 300;
    if (broken.empty() && !cleanOK) broken = fmt::format("answered {}: {}", clean.status, clean.body);
    t.run++;
    if (broken.empty()) t.held++;
    else t.failures.push_back(fmt::format("{}/{}/clean: {}", f.name, route.name, broken));
    for (const auto& c : casesOf(calls)) {
      const auto& call = c.call;
      std::string id = fmt::format("{}/{}/{} {}#{}/{}", f.name, route.name, call.method, call.path, c.nth, c.name);
      reset(w, f, route);
      using Kind = fakes::FakeASC::Fault::Kind;
      bool stall = c.fault.kind == Kind::Stall || c.fault.kind == Kind::Late;
      // Only the stalled case waits for the client's limit; a short one
      // everywhere would time out ordinary calls of a loaded machine.
      if (stall) w.h.eng->ASCTimeLimit = std::chrono::milliseconds(300);
      w.asc.InjectFault(call.method, call.path, c.nth, c.fault);
      if (c.lookup) w.asc.InjectFault("GET", c.lookup->path, c.lookupNth, fakes::FakeASC::Fault::Answer(500));
      Reply first = send(w, route);
      // What App Store Connect finishes after the client's limit lands
      // before the store is compared with it.
      EXPECT_TRUE(w.asc.AwaitLate(std::chrono::seconds(30))) << id;
      w.asc.ClearFaults();
      w.h.eng->ASCTimeLimit = std::chrono::seconds(60);
      t.run++;
      std::string why = check(w, f, route, first, false, drift);
      if (why.empty()) {
        // The user waits out a Retry-After before asking again.
        w.h.eng->rateHolds.Clear();
        Reply again = send(w, route);
        why = check(w, f, route, again, true, drift);
      }
      if (why.empty()) t.held++;
      else t.failures.push_back(id + ": " + why);
    }
    t.routes.push_back({route.name, t.run - runBefore, t.held - heldBefore});
  }
  std::cout << "[ sweep    ] " << t.family << ": " << t.run << " cases, " << t.held << " held\n";
  for (const auto& r : t.routes) std::cout << "[ route    ] " << t.family << "/" << r.name << ": " << r.run << " cases, " << r.held << " held\n";
  for (const auto& line : t.failures) std::cout << "[ not held ] " << line << "\n";
  ::testing::Test::RecordProperty("sweep_" + t.family, fmt::format("{}/{}", t.held, t.run));
  return t;
}

inline void expectAllHeld(const sweepTally& t) {
  EXPECT_GT(t.run, 0) << t.family << ": no case ran";
  EXPECT_EQ(t.held, t.run) << t.family << ": " << t.run - t.held << " cases did not hold (listed above)";
}

}  // namespace vellumar::engine::testing
