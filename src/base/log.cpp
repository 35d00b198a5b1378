/*
 * Stamps a message with local time, makes sure it ends in one newline, then hands it to the
 * installed sink or, when none is set, writes it to standard error.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "base/console.h"

namespace vellumar::base {

namespace {
std::atomic<LogSink> gSink{nullptr};
std::mutex gMu;
}  // namespace

void SetLogSink(LogSink sink) { gSink.store(sink); }

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (auto sink = gSink.load()) {
    sink(line);
    return;
  }
  // Keeps concurrent lines whole; sinks run without it.
  std::lock_guard lk(gMu);
  (void)WriteText(STDERR_FILENO, line);
}

}  // namespace vellumar::base
