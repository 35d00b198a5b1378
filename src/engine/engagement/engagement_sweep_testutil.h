// Reading the stateful App Store Connect fake for the engagement families'
// rows of the write sweep (custom pages, experiments, Game Center, reviews
// and build notes): the resources hanging below a parent, their texts, and
// the duplicate check every compare function makes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "engine/write_sweep_testutil.h"
#include "fakes/fake_asc.h"
#include "json/value.h"

namespace vellumar::engine::testing {

using sweepResource = fakes::FakeASC::Resource;

// Whether a relationship of r links to type/id.
inline bool linksTo(const sweepResource& r, std::string_view type, std::string_view id) {
  for (const auto& [name, rel] : r.relationships) {
    const json::Value* data = rel.find("data");
    if (!data) continue;
    auto one = [&](const json::Value& d) {
      return d.find("type") && d.find("id") && d.find("type")->stringOr("") == type && d.find("id")->stringOr("") == id;
    };
    if (data->isObject() && one(*data)) return true;
    if (const auto* list = data->asArray())
      for (const auto& d : *list)
        if (one(d)) return true;
  }
  return false;
}

// The resources of childType at the fake that link to parentType/parentID,
// in the order the fake holds them.
inline std::vector<sweepResource> childrenOf(const fakes::FakeASC& asc, std::string_view childType,
                                             std::string_view parentType, std::string_view parentID) {
  std::vector<sweepResource> out;
  for (auto& r : asc.All(childType))
    if (linksTo(r, parentType, parentID)) out.push_back(std::move(r));
  return out;
}

// A text attribute ("" when absent or not a text).
inline std::string textOf(const sweepResource& r, std::string_view key) {
  auto it = r.attributes.find(std::string(key));
  return it == r.attributes.end() ? std::string() : it->second.stringOr("");
}

// A flag attribute, fallback when absent or not a flag.
inline bool flagOf(const sweepResource& r, std::string_view key, bool fallback) {
  auto it = r.attributes.find(std::string(key));
  return it == r.attributes.end() ? fallback : it->second.boolOr(fallback);
}

// A whole-number attribute (0 when absent).
inline int64_t numberOf(const sweepResource& r, std::string_view key) {
  auto it = r.attributes.find(std::string(key));
  return it == r.attributes.end() ? 0 : static_cast<int64_t>(it->second.numberOr(0));
}

// The first child of childType under the parent whose attribute key is
// value (case folded when fold), if any.
inline std::optional<sweepResource> childWith(const fakes::FakeASC& asc, std::string_view childType,
                                              std::string_view parentType, std::string_view parentID,
                                              std::string_view key, std::string_view value, bool fold = false) {
  for (auto& r : childrenOf(asc, childType, parentType, parentID)) {
    std::string v = textOf(r, key);
    if (fold ? base::EqualFold(v, value) : v == value) return r;
  }
  return std::nullopt;
}

// How many children under the parent have attribute key equal to value.
inline size_t countWith(const fakes::FakeASC& asc, std::string_view childType, std::string_view parentType,
                        std::string_view parentID, std::string_view key, std::string_view value, bool fold = false) {
  size_t n = 0;
  for (const auto& r : childrenOf(asc, childType, parentType, parentID)) {
    std::string v = textOf(r, key);
    if (fold ? base::EqualFold(v, value) : v == value) n++;
  }
  return n;
}

// Appends "<what> twice <where>" for every key met more than once.
inline void noteDuplicates(const std::vector<std::string>& keys, std::string_view what, std::string_view where,
                           std::vector<std::string>& out) {
  std::map<std::string, int> seen;
  for (const auto& k : keys)
    if (++seen[k] == 2) out.push_back(fmt::format("{} {} twice {}", what, k, where));
}

// The sweep's live app 100 and a second app 200 ("Other"), whose records a
// path of app 100 must never reach.
inline store::State twoAppsState() {
  store::State st = liveAppState();
  model::App other;
  other.ID = "200";
  other.Name = "Other";
  other.BundleID = "com.example.other";
  st.Apps.push_back(other);
  return st;
}

// App 200 at the fake.
inline void seedOtherApp(fakes::FakeASC& asc) {
  asc.Put("apps", "200", json::Object{{"bundleId", "com.example.other"}});
}

// The routes of f that keep() picks by name, as a family of its own name:
// a large family runs as a few tests, which the test shards run side by
// side.
template <class Keep>
sweepFamily partOf(sweepFamily f, std::string name, Keep keep) {
  std::erase_if(f.routes, [&](const sweepRoute& r) { return !keep(std::string_view(r.name)); });
  f.name = std::move(name);
  return f;
}

}  // namespace vellumar::engine::testing
