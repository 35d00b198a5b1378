// Finding the WebView2 runtime and its loader before any window is made, so
// a machine without them gets a message instead of a crash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vellumar::desktop {

// Where the runtime's installer records its version.
enum class RegistryHive {
  LocalMachine32,  // per-machine installs: HKLM, 32-bit view (WOW6432Node on 64-bit Windows)
  CurrentUser,     // per-user installs: HKCU
};

// Reads one text value; nullopt when the key or the value is missing.
using RegistryRead =
    std::function<std::optional<std::string>(RegistryHive hive, std::string_view key, std::string_view value)>;

// The runtime's client key under EdgeUpdate, and its version value.
inline constexpr std::string_view kRuntimeClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kRuntimeVersionValue = "pv";

struct RuntimeInfo {
  std::string version;  // "120.0.2210.91"
  bool perMachine = false;
};

// The installed runtime: the per-machine install first, then the per-user
// one. A value that is empty, "0.0.0.0" (left by an uninstall) or not four
// dotted numbers counts as no install.
std::optional<RuntimeInfo> FindWebView2Runtime(const RegistryRead& read);

// A version text the installer writes: four dot-separated decimal numbers,
// not all zero.
bool usableRuntimeVersion(std::string_view version);

// What the user reads when the window has no web view: in Chinese, then
// English, with the console's address to open in a browser meanwhile and
// the reason (detail) at the end.
std::string noWebViewMessage(std::string_view url, std::string_view detail);

#ifdef _WIN32
// The system's text for a Windows error code, with the code:
// "Access is denied. (error 5)"; "error N" when the system has none.
std::string WindowsErrorText(unsigned long code);

// The machine's registry.
RegistryRead SystemRegistry();

// The folder of the running program (UTF-8, no trailing separator).
base::Result<std::string> ApplicationDirectory();

// The loader DLL, taken from dir alone: never from the working folder, PATH
// or the system folders, where anyone could put a DLL of that name. Its own
// dependencies come from dir and System32.
struct WebView2Loader {
  void* module = nullptr;  // HMODULE, left loaded for the process's life
  void* createEnvironment = nullptr;  // CreateCoreWebView2EnvironmentWithOptions
};
inline constexpr std::string_view kLoaderDll = "WebView2Loader.dll";
base::Result<WebView2Loader> LoadWebView2Loader(const std::string& dir);
#endif

}  // namespace vellumar::desktop
