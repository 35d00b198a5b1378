// Test support: clears the program's own environment variables so that the
// host's settings cannot leak into a test, and puts them back afterwards
// through the shared environment guard.
#pragma once

#include <string>

#include "testutil/env.h"

namespace vellumar::cli::testing {

// Both spellings of every setting the option and account resolution reads.
inline void ClearProgramEnv(testutil::EnvGuard& env) {
  for (const char* name : {"ENGINE", "ACCOUNT", "APPLE_ID", "TEAM", "PASSWORD", "API_KEY_FILE", "KEY_ID",
                           "ISSUER_ID", "P8", "P8_PATH", "PORTAL_COOKIES", "FALLBACK_ACCOUNT"}) {
    for (const char* prefix : {"VELLUMAR_", "BRINDLECART_"}) env.Unset(std::string(prefix) + name);
  }
}

}  // namespace vellumar::cli::testing
