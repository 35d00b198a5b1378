// The smoke run: every benchmark once at its smallest size, as `make test`
// runs them (VELLUMAR_BENCH_SMOKE=1, set by bench/run_all.sh --smoke). It
// shows that a program still completes and prints its figures; what the
// figures are is for `make bench`. References and load generators a test
// machine need not have (nginx, wrk) are skipped in it, saying so.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vellumar::bench {

inline bool smoke() {
  const char* v = std::getenv("VELLUMAR_BENCH_SMOKE");
  return v && *v && std::strcmp(v, "0") != 0;
}

// `full` in a benchmark run, `small` in the smoke run.
template <class T>
T sized(T full, T small) {
  return smoke() ? small : full;
}

// Whether the program `prog` is there to run; in the smoke run never, and
// the program's figures that need it say they were skipped.
inline bool tool(const char* prog) {
  if (smoke()) {
    std::printf("%s: skipped in the smoke run\n", prog);
    return false;
  }
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace vellumar::bench
