// Scratch folders for tests: below VELLUMAR_TEST_TMP (set by CTest to a
// folder of the build tree), else the system's temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/file.h"

namespace vellumar::testutil {

inline std::string TestTmpRoot() {
  const char* t = std::getenv("VELLUMAR_TEST_TMP");
  if (t && *t) return t;
#ifdef _WIN32
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) return tmp.string();
#endif
  return "/tmp";
}

// A new empty folder "<prefix>-<random>"; a failure fails the running test.
// Name scratch folders by this rather than by the process number: those
// repeat (under wine they are small and come back run after run), and what
// an earlier run left must not meet this one.
inline std::string NewTestDir(std::string_view prefix) {
  auto dir = base::MakeTempDir(TestTmpRoot(), prefix);
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().message();
    return TestTmpRoot();
  }
  return *dir;
}

}  // namespace vellumar::testutil
