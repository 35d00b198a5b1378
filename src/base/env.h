// Environment settings. Every setting is read under its VELLUMAR_ name first
// and its older BRINDLECART_ name second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumar::base {

// The variable that names the user's home folder: HOME, or USERPROFILE on
// Windows, where HOME is normally unset.
#ifdef _WIN32
inline constexpr const char* kHomeEnv = "USERPROFILE";
#else
inline constexpr const char* kHomeEnv = "HOME";
#endif

// The engine's reading: each value trimmed, the first non-blank one wins.
// name is the part after the prefix, e.g. getenvCompat("DEMO").
std::string getenvCompat(std::string_view name);
// The data-folder reading: the first non-empty value, as it stands.
std::string getenvCompatRaw(std::string_view name);
// The command-line program's reading: the first non-blank value, untrimmed.
std::string getenvCompatUntrimmed(std::string_view name);
// One variable as it stands; nullopt when unset.
std::optional<std::string> Getenv(std::string_view fullName);

}  // namespace vellumar::base
