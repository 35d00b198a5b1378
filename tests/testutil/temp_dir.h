// Scratch folders for tests: below VELLUMAR_TEST_TMP (set by CTest to a
// folder of the build tree), else /tmp.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/file.h"

namespace vellumar::testutil {

inline std::string TestTmpRoot() {
  const char* t = std::getenv("VELLUMAR_TEST_TMP");
  return t && *t ? t : "/tmp";
}

// A new empty folder "<prefix>-<random>"; a failure fails the running test.
inline std::string NewTestDir(std::string_view prefix) {
  auto dir = base::MakeTempDir(TestTmpRoot(), prefix);
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().message();
    return TestTmpRoot();
  }
  return *dir;
}

}  // namespace vellumar::testutil
