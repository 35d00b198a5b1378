// Release readiness: eight checks of the stored state for one app and a
// score, and the handler family that answers it (readiness.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/core/context.h"
#include "json/record.h"
#include "net/http.h"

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

// The readiness report of one app, from the stored state in both modes.
class ReadinessHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleReadiness(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
