// Test support: clears the program's own environment variables so that the
// host's settings cannot leak into a test, and puts back what a test changed.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vellumar::cli::testing {

// Both spellings of every setting the option and account resolution reads.
inline void ClearProgramEnv() {
  for (const char* name : {"ENGINE", "ACCOUNT", "APPLE_ID", "TEAM", "PASSWORD", "API_KEY_FILE", "KEY_ID",
                           "ISSUER_ID", "P8", "P8_PATH", "PORTAL_COOKIES", "FALLBACK_ACCOUNT"}) {
    for (const char* prefix : {"VELLUMAR_", "BRINDLECART_"}) ::unsetenv((std::string(prefix) + name).c_str());
  }
}

// Sets or removes variables for one scope and restores them on leaving it,
// also when an assertion ends the test early.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  // v nullptr removes the variable.
  void set(const std::string& k, const char* v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) ::setenv(k.c_str(), v, 1);
    else ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vellumar::cli::testing
