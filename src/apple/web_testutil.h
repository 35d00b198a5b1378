// Helpers shared by the web-session and push clients' tests: a background context and the
// runner of outside tools (openssl, python3) that build independent fixtures.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/context.h"

namespace vellumar::apple::testutil {

inline const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// Runs a shell command and returns what it printed on standard output.
inline std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vellumar::apple::testutil
