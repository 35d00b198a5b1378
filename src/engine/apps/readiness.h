// Release readiness: eight checks of the stored state for one app and a
// score. The handler is a method of Server (server.h, block
// "apps/readiness.cpp").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace vellumar::store {
struct State;
}

namespace vellumar::engine {

struct readinessCheck {
  std::string Key, Title;
  bool OK = false;
  std::string Hint;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("key", &readinessCheck::Key), Field("title", &readinessCheck::Title),
                      Field("ok", &readinessCheck::OK), Field("hint", &readinessCheck::Hint)};
  }
};
VELLUMAR_JSON_DECLARE(readinessCheck);

struct readinessReport {
  std::optional<std::string> App;  // absent when no app was found
  int Score = 0;
  std::vector<readinessCheck> Checks;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("app", &readinessReport::App, json::OmitEmpty), Field("score", &readinessReport::Score),
                      Field("checks", &readinessReport::Checks)};
  }
};
VELLUMAR_JSON_DECLARE(readinessReport);

// The report for the app with this id (the first app when the id is
// empty), judged at `now`.
readinessReport evaluateReadiness(const store::State& st, const std::string& appID, base::Time now);

}  // namespace vellumar::engine
