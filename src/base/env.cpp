/*
 * Looks a setting up under two prefixes in turn and returns the first value that the caller's rule
 * accepts. The three public readers differ just in that rule and in whether the value comes back
 * trimmed.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/strings.h"

namespace vellumar::base {

std::optional<std::string> Getenv(std::string_view fullName) {
  // The copy supplies the terminating null that a string_view need not have.
  const char* v = std::getenv(std::string(fullName).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
// A value that pick refuses does not end the search, so a blank variable under the first prefix
// still lets the second one answer. The result is "" when neither is accepted.
template <class Pick>
std::string compat(std::string_view name, Pick pick) {
  for (std::string_view prefix : {"VELLUMAR_", "BRINDLECART_"}) {
    std::string full = std::string(prefix) + std::string(name);
    if (auto v = Getenv(full)) {
      if (auto got = pick(*v)) return *got;
    }
  }
  return "";
}
}  // namespace

std::string getenvCompat(std::string_view name) {
  return compat(name, [](const std::string& v) -> std::optional<std::string> {
    auto t = TrimSpace(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  });
}

std::string getenvCompatRaw(std::string_view name) {
  return compat(name, [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return v;
  });
}

std::string getenvCompatUntrimmed(std::string_view name) {
  return compat(name, [](const std::string& v) -> std::optional<std::string> {
    if (IsBlank(v)) return std::nullopt;
    return v;
  });
}

}  // namespace vellumar::base
