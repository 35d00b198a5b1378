// Environment variables changed for one test and put back when the guard
// goes out of scope, also when the test fails half-way: the one way tests
// set, clear and restore variables.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumar::testutil {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Sets (or, for a null value, clears) each pair at once.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) Set(k, v);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

  // Sets name to value; a null value clears it.
  void Set(std::string_view name, const char* value) {
    std::string key(name);
    save(key);
    if (value) ::setenv(key.c_str(), value, 1);
    else ::unsetenv(key.c_str());
  }
  void Set(std::string_view name, const std::string& value) { Set(name, value.c_str()); }
  void Unset(std::string_view name) { Set(name, nullptr); }

 private:
  void save(const std::string& name) {
    for (const auto& kv : saved_)
      if (kv.first == name) return;
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vellumar::testutil
