// Running an independent tool from a test (zip, zipinfo, python3...).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

// Under wine there is no POSIX shell to run the Linux tools a test checks
// against (openssl, python3, unzip): such a test runs on Linux only.
#ifdef _WIN32
#define SKIP_WITHOUT_POSIX_SHELL() GTEST_SKIP() << "checks against a Linux tool through a POSIX shell; runs on Linux"
#else
#define SKIP_WITHOUT_POSIX_SHELL() (void)0
#endif

namespace vellumar::testutil {

struct ShellResult {
  int code = -1;
  std::string out;  // stdout and stderr together
};

inline ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vellumar::testutil
