// The engine's in-memory log: the newest 300 events, oldest first, served by
// GET /api/logs. An engineLog provides its own synchronization: appends and
// copies may come from any request or worker thread at once. Its two
// routes are the LogHandlers family.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/handler_family.h"
#include "json/record.h"

namespace vellumar::engine {

// One event of the in-memory log.
struct EngineLogEntry {
  std::string Time;  // RFC 3339, local time with offset, whole seconds
  std::string Level;
  std::string Scope;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("time", &EngineLogEntry::Time), json::Field("level", &EngineLogEntry::Level),
                      json::Field("scope", &EngineLogEntry::Scope),
                      json::Field("message", &EngineLogEntry::Message)};
  }
};
VELLUMAR_JSON_DECLARE(EngineLogEntry);

inline constexpr size_t kMaxLogEntries = 300;

class engineLog {
 public:
  // Records one event (also written to the process log).
  void add(std::string_view level, std::string_view scope, std::string message);
  // A copy of the entries, oldest first; the caller owns it.
  std::vector<EngineLogEntry> copy() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<EngineLogEntry> entries_;  // GUARDED_BY(mu_)
};

// The log's list (optionally of one scope) and its clearing.
class LogHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleLogsList(net::ResponseWriter& w, net::Request& r);
  void handleLogsClear(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
