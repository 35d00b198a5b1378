// Test support shared by the signing-asset families (devices, profiles):
// a live engine whose active account has an App Store Connect key aimed at
// a fake, request-body readers and the test data folder.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "model/signing.h"

namespace vellumar::engine::testing {

inline const std::string kUDID24 = "00008120-001A2B3C4D5E6F70";
inline const std::string kUDID40 = "0123456789ABCDEF0123456789ABCDEF01234567";

// A live engine (in process) whose active account "acct1" holds an App
// Store Connect key pointing at fake.
struct LiveASC {
  explicit LiveASC(store::State st = {}) : ts(withAccount(std::move(st))), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, fake);
  }
  static store::State withAccount(store::State st) {
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    return st;
  }
  fakes::FakeASC fake;
  TestStore ts;
  Harness h;
};

// A stored bundle ID record.
inline model::Bundle bundle(std::string id, std::string identifier, std::string name) {
  model::Bundle b;
  b.ID = std::move(id);
  b.Identifier = std::move(identifier);
  b.Name = std::move(name);
  return b;
}

inline json::Value bodyOf(const fakes::RecordedRequest& r) { return json::Parse(r.body).value(); }

// The ids of a JSON:API request's relationship.
inline std::vector<std::string> relIDs(json::Value body, const std::string& rel) {
  std::vector<std::string> out;
  if (auto list = body["data"]["relationships"][rel]["data"].asArray())
    for (const auto& x : *list) out.push_back(x.find("id") ? x.find("id")->stringOr("") : "");
  return out;
}

// A file of src/engine/testdata.
inline std::string readTestdata(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace vellumar::engine::testing
