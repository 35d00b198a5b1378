// The process log: one line per event on standard error, behind the local
// date and time ("2006/01/02 15:04:05 message").
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace vellumar::base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects the process log (tests); nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

}  // namespace vellumar::base
