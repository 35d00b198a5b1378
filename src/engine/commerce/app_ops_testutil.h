// Shared by the tests of the per-app business handlers (price,
// availability, TestFlight, reviews): an engine in live mode against a fake
// App Store Connect with one stored app whose id is its remote id, and
// JSON:API resource texts shaped as App Store Connect sends them.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "json/value.h"

namespace vellumar::engine::testing {

// The i-th element of an array value (null when there is none), as a copy
// that can be indexed further.
inline json::Value item(const json::Value& v, size_t i) {
  const auto* a = v.asArray();
  return a && i < a->size() ? (*a)[i] : json::Value();
}

// One to-one ("rel": "type/id") or to-many ("rel": "type/a,b") relationship.
struct relSpec {
  std::string name, target;
};

// A resource as App Store Connect writes it: type, id, attributes,
// relationships with their own "links", and a "links.self".
inline std::string ascResource(std::string_view type, std::string_view id, std::string_view attrs = "{}",
                               const std::vector<relSpec>& rels = {}, bool toMany = false) {
  json::Object o{{"type", std::string(type)}, {"id", std::string(id)}};
  auto a = json::Parse(attrs);
  o["attributes"] = a.ok() ? *a : json::Value(json::Object{});
  json::Object relObj;
  for (const auto& r : rels) {
    auto slash = r.target.find('/');
    std::string rtype = r.target.substr(0, slash), ids = r.target.substr(slash + 1);
    json::Object rel{{"links", json::Object{{"self", "https://api.example/v1/" + std::string(type) + "/" +
                                                         std::string(id) + "/relationships/" + r.name}}}};
    if (toMany || ids.find(',') != std::string::npos) {
      json::Array list;
      for (const auto& one : base::Split(ids, ","))
        if (!one.empty()) list.push_back(json::Object{{"type", rtype}, {"id", one}});
      rel["data"] = std::move(list);
    } else {
      rel["data"] = json::Object{{"type", rtype}, {"id", ids}};
    }
    relObj[r.name] = std::move(rel);
  }
  if (!relObj.empty()) o["relationships"] = std::move(relObj);
  o["links"] = json::Object{{"self", "https://api.example/v1/" + std::string(type) + "/" + std::string(id)}};
  return json::Write(json::Value(o)).value_or("{}");
}

// A listing page with paging metadata, as App Store Connect answers.
inline fakes::FakeReply ascList(const std::vector<std::string>& data, const std::vector<std::string>& included = {}) {
  std::string body = fakes::ListReply(data, "", included);
  body.pop_back();
  body += ",\"meta\":{\"paging\":{\"total\":" + std::to_string(data.size()) + ",\"limit\":200}}}";
  return fakes::FakeReply::JSON(200, body);
}

inline fakes::FakeReply ascSingle(const std::string& resource, int status = 200) {
  return fakes::FakeReply::JSON(status, fakes::SingleReply(resource));
}

inline fakes::FakeReply ascNotFound() {
  return fakes::FakeReply::JSON(404, fakes::FakeASC::ErrorBody(404, "NOT_FOUND", "The specified resource does not exist"));
}

// The JSON body of the i-th recorded request of method and path.
inline json::Value sentBody(const fakes::FakeASC& asc, std::string_view method, std::string_view path, size_t i = 0) {
  auto reqs = asc.Requests(method, path);
  if (i >= reqs.size()) return json::Value();
  auto v = json::Parse(reqs[i].body);
  return v.ok() ? *v : json::Value();
}

// A stored iOS app whose local id is its remote id.
inline model::App iosApp(std::string id, std::string name, std::string bundleID) {
  model::App a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.BundleID = std::move(bundleID);
  a.Platform = "IOS";
  return a;
}

// A demo engine (in process) over a given state.
class DemoAppOps : public ::testing::Test {
 protected:
  explicit DemoAppOps(store::State st = liveAppState()) : ts(std::move(st)), h({.store = ts.get(), .demo = true}) {}
  TestStore ts;
  Harness h;
};

// A live engine (in process) whose App Store Connect is the fake.
class LiveAppOps : public ::testing::Test {
 protected:
  explicit LiveAppOps(store::State st = liveAppState()) : ts(std::move(st)), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
  }
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
};

// The id a stored relationship links to (the first of a to-many one).
inline std::string linkedID(const json::Value& rel) {
  const json::Value* data = rel.find("data");
  if (data && data->asArray()) data = data->asArray()->empty() ? nullptr : &data->asArray()->front();
  const json::Value* id = data ? data->find("id") : nullptr;
  return id ? id->stringOr("") : std::string();
}

// Twenty rounds of four PUTs to target, each body picked from bodies (a
// fixed seed), sent together; after each round every reply must be 200 and
// agree() must hold. The first round that fails is reported.
template <size_t N, class Agree>
void parallelRounds(Harness& h, const std::string& target, const char* const (&bodies)[N], Agree agree) {
  std::mt19937 pick(53);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> chosen;
    for (int i = 0; i < 4; ++i) chosen.push_back(bodies[pick() % N]);
    std::vector<int> status(4);
    together(4, [&](int i) { status[i] = h.send("PUT", target, chosen[i]).status; });
    for (int i = 0; i < 4; ++i) ASSERT_EQ(status[i], 200) << "round " << round << " " << chosen[i];
    ASSERT_TRUE(agree()) << "round " << round;
  }
}

// A live engine whose App Store Connect is the stateful fake with App Store
// Connect's rules for the business resources, holding app "100".
class LiveBusiness : public LiveAppOps {
 protected:
  LiveBusiness() {
    asc.ModelBusinessRules();
    asc.Put("apps", "100", json::Object{{"bundleId", "com.example.app"}});
  }
};

}  // namespace vellumar::engine::testing
