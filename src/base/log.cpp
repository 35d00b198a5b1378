#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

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
  std::lock_guard lk(gMu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vellumar::base
