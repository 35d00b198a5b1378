// Small helpers the file, store-management and media commands share: reading
// members of free-form replies, bodies made of the flags that were given,
// and the build-processing wait.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/cli.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "json/value.h"

namespace vellumar::cli {

// A text member of an object; empty when absent or not text.
std::string textOf(const json::Value& v, std::string_view key);
// The reply's data as a list; an unreadable or non-list reply gives none.
json::Array listOf(const std::string& raw);
// The `id` of the first element of a listed reply (empty when none).
std::string firstID(const std::string& raw);
// Adds key = value when the flag appeared on the command line.
void putGiven(json::Object& body, const FlagSet& fs, const std::string& flag, const std::string& key,
              json::Value value);
// One path segment, escaped.
std::string seg(std::string_view s);
// The engine route of an app: /api/account/apps/<id> followed by rest.
inline std::string appRoute(std::string_view id, std::string_view rest = "") {
  return "/api/account/apps/" + seg(id) + std::string(rest);
}
// Whether the list holds v.
inline bool contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& item : list)
    if (item == v) return true;
  return false;
}
// route prefix + escaped segments joined by "/".
std::string joinRoute(std::string_view prefix, std::initializer_list<std::string_view> segments);
// The positional at i, or empty.
inline std::string posAt(const Args& pos, size_t i) { return i < pos.size() ? pos[i] : std::string(); }
// Prints a value of the program's own (also under --quiet).
void printValue(const json::Value& v);
// An object of the program's own, its members in the order given (engine
// data inside them keeps its sorted members).
using Members = std::vector<std::pair<std::string, json::Value>>;
std::string orderedJSON(const Members& members);
// Prints such an object, or a list of them (also under --quiet).
void printMembers(const Members& members);
void printMemberList(const std::vector<Members>& list);

// Clock of the build-processing wait; tests replace it so that a wait of
// minutes runs at once.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(base::Duration)> sleep;
};
// Replaces the clock until the returned guard's reset (nullptr restores).
void setWaitClock(const WaitClock* clock);

// What a wait has seen so far, after each of its polls.
struct WaitProgress {
  base::Duration elapsed{};
  int polls = 0;
  std::string state;  // the chosen build's state; empty while none is listed
  bool last = false;  // the wait ends with this poll
};
using WaitProgressFn = std::function<void(const WaitProgress&)>;

// The engine lists an upload still in flight under an ID of this prefix
// until App Store Connect lists the build itself: no build to name.
inline bool isUploadPlaceholder(std::string_view id) { return id.starts_with("upload_"); }

// Polls the app's builds until the referenced build (an ID or a build
// number; empty: the first listed) is processed. With a version string only
// builds of that version (or of none named) count for a build number, as
// build numbers repeat across versions; an upload's placeholder ("upload_…")
// is never the processed build. Exit 2 when processing failed, exit 14 at
// the deadline; four request failures in a row return the last one
// unchanged.
base::Result<json::Value> waitBuildProcessed(const Client& c, const std::string& appID, const std::string& ref,
                                             base::Duration timeout, base::Duration interval,
                                             const std::string& version = "", const WaitProgressFn& progress = {});
// A progress printer for the waits of the commands: a line on standard
// error at every poll on a terminal, at most every 30 s otherwise; with
// --json a JSON line (event "progress") instead, on standard error, or on
// standard output when toStdout (the release's event stream).
WaitProgressFn waitProgressPrinter(std::string what, bool toStdout = false);
// Progress of a package upload for a CI log: the bytes sent to the engine,
// then the engine's own hand-off to App Store Connect (its events), one
// line (with --json one "progress" event, on standard output when toStdout)
// at every change of stage and otherwise at least every 30 s while
// anything arrives (the engine sends a heartbeat well within that). What
// the engine says of the package is kept for the caller.
class UploadProgressPrinter {
 public:
  explicit UploadProgressPrinter(std::string what, bool toStdout = false);
  // Hooks the printer into a client's next multipart upload.
  void attach(Client& c);
  void sent(int64_t sent, int64_t total);
  void event(const json::Value& ev);
  // The engine's "package" event: bundle_id, version, build, platform
  // (null before one arrived).
  const json::Value& package() const { return package_; }

 private:
  void show(const std::string& stage, int64_t sent, int64_t total, bool force);
  std::string what_;
  bool toStdout_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::string stage_;
  json::Value package_;
};

// The engine ID of the app with this bundle ID (empty: the first app).
base::Result<std::string> resolveAppIDByBundle(const Client& c, const std::string& bundleID);

}  // namespace vellumar::cli
