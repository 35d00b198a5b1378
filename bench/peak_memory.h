// The benchmark process's own memory figures from /proc/self/status, for
// programs that run the engine in process and its peers as children.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace vellumar::bench {

// A "VmRSS:"-style line of /proc/self/status in KiB, or -1.
inline long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::char_traits<char>::length(key)));
  return -1;
}

// The resident memory of this process (which runs the engine), in bytes.
inline size_t residentBytes() {
  long kib = statusKiB("VmRSS:");
  return kib < 0 ? 0 : static_cast<size_t>(kib) * 1024;
}

// The machine's load average over the last minute (0 when unknown): the
// benchmarks print it beside their figures, as the machine may be shared.
inline double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// Lets VmHWM start again from the current resident size.
inline void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

}  // namespace vellumar::bench
