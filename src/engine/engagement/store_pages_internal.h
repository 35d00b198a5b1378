// Small pieces shared by the privacy, Game Center, custom page and
// experiment handlers: stored-app checks, local ids, the deletion reply.
// Functions only; none keeps state.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "json/value.h"
#include "net/http.h"
#include "store/state.h"

namespace vellumar::engine::pages {

inline constexpr auto kGameCenterFreshness = std::chrono::seconds(60);
inline constexpr auto kCustomPagesFreshness = std::chrono::seconds(60);
inline constexpr auto kExperimentsFreshness = std::chrono::seconds(60);

inline std::string gameCenterKey(std::string_view appID) { return "game_center:" + std::string(appID); }
inline std::string customPagesKey(std::string_view appID) { return "custom_pages:" + std::string(appID); }
inline std::string experimentsKey(std::string_view appID) { return "experiments:" + std::string(appID); }

inline bool appStored(const store::State& st, std::string_view id) {
  return std::any_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; });
}

// An id that was made here (prefix "lb_", "cpp_" …) or is missing names
// nothing on App Store Connect.
inline bool isLocalID(std::string_view id, std::string_view prefix) {
  return id.empty() || base::HasPrefix(id, prefix);
}

// {"deleted": id}
inline void writeDeleted(net::ResponseWriter& w, std::string_view id) {
  json::Object o;
  o["deleted"] = std::string(id);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine::pages
