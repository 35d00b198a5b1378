// The in-memory log and its two routes.
#include "engine/core/engine_log.h"

#include <ctime>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"

namespace vellumar::engine {

// Keeps recent engine events in memory and lists or clears them over HTTP. Adding, copying and
// clearing take the same mutex, so a reader gets a consistent snapshot. The list handler filters
// its own copy, leaving the stored entries untouched.
VELLUMAR_JSON_DEFINE(EngineLogEntry);

namespace {

std::string localNowRFC3339() {
  time_t now = ::time(nullptr);
  return base::Time::Unix(static_cast<int64_t>(now)).In(base::LocalOffset(now)).Format();
}

}  // namespace

void engineLog::add(std::string_view level, std::string_view scope, std::string message) {
  base::Logf("[{}][{}] {}", level, scope, message);
  // Built before the lock is taken, so concurrent events are stored in the order their threads get
  // the lock, which may differ from their times.
  EngineLogEntry e{localNowRFC3339(), std::string(level), std::string(scope), std::move(message)};
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  if (entries_.size() > kMaxLogEntries) {
    // The 301st entry causes entries 2 to 301 to be moved into a new vector, dropping the oldest.
    std::vector<EngineLogEntry> fresh(std::make_move_iterator(entries_.end() - kMaxLogEntries),
                                      std::make_move_iterator(entries_.end()));
    entries_.swap(fresh);
  }
}

std::vector<EngineLogEntry> engineLog::copy() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void engineLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void LogHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/logs", this, &LogHandlers::handleLogsList);
  t.route("DELETE /api/logs", this, &LogHandlers::handleLogsClear);
}

void LogHandlers::handleLogsList(net::ResponseWriter& w, net::Request& r) {
  std::string scope(base::TrimSpace(r.QueryValue("scope")));
  auto all = eng_.logsCopy();
  // A blank scope lists everything; otherwise the whole name must match, ignoring case.
  if (!scope.empty()) std::erase_if(all, [&](const EngineLogEntry& e) { return !base::EqualFold(e.Scope, scope); });
  writeData(w, 200, all);
}

void LogHandlers::handleLogsClear(net::ResponseWriter& w, net::Request&) {
  eng_.clearLogs();
  json::Object o;
  o["cleared"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
