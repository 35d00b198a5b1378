// Environment variables set for one test and put back afterwards.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumar::testutil {

// Each variable's first value is saved on its first Set or Unset and
// restored (or removed again) when the guard goes. Not for tests that run
// threads reading the environment while it changes.
class EnvGuard {
 public:
  EnvGuard() = default;
  // Sets (or, for a null value, removes) each pair at once.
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
  // value nullptr removes the variable.
  void Set(std::string_view name, const char* value) {
    save(name);
    std::string n(name);
    if (value) ::setenv(n.c_str(), value, 1);
    else ::unsetenv(n.c_str());
  }
  void Set(std::string_view name, const std::string& value) { Set(name, value.c_str()); }
  void Unset(std::string_view name) { Set(name, nullptr); }
  // Both spellings of a program setting: VELLUMAR_<name> and BRINDLECART_<name>.
  void UnsetSetting(std::string_view name) {
    Unset("VELLUMAR_" + std::string(name));
    Unset("BRINDLECART_" + std::string(name));
  }

 private:
  void save(std::string_view name) {
    for (const auto& kv : saved_)
      if (kv.first == name) return;
    const char* v = std::getenv(std::string(name).c_str());
    saved_.emplace_back(std::string(name), v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vellumar::testutil
