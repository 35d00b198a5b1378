#include "desktop/webview2_runtime.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win/wide.h"
#endif

namespace vellumar::desktop {

bool usableRuntimeVersion(std::string_view version) {
  auto parts = base::Split(std::string(version), ".");
  if (parts.size() != 4) return false;
  bool nonZero = false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 9) return false;
    unsigned n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size()) return false;
    nonZero = nonZero || n != 0;
  }
  return nonZero;
}

std::optional<RuntimeInfo> FindWebView2Runtime(const RegistryRead& read) {
  for (auto hive : {RegistryHive::LocalMachine32, RegistryHive::CurrentUser}) {
    auto v = read(hive, kRuntimeClientKey, kRuntimeVersionValue);
    if (!v) continue;
    std::string version = base::TrimSpaceCopy(*v);
    if (usableRuntimeVersion(version)) return RuntimeInfo{version, hive == RegistryHive::LocalMachine32};
  }
  return std::nullopt;
}

std::string noWebViewMessage(std::string_view url, std::string_view detail) {
  return fmt::format(
      "未找到可用的 WebView2 运行时，窗口无法显示控制台。\n"
      "请在浏览器中打开 {0} 使用控制台；关闭本提示后程序将退出。\n"
      "安装 Microsoft Edge WebView2 运行时后，重新启动本程序即可在窗口中使用。\n\n"
      "No usable WebView2 Runtime was found, so the window cannot show the console.\n"
      "Open {0} in a browser to use the console; the program ends when you close this message.\n"
      "Install the Microsoft Edge WebView2 Runtime, then start the program again to use the window.\n\n"
      "({1})",
      url, detail);
}

#ifdef _WIN32

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? base::TrimSpaceCopy(base::win::Narrow(std::wstring_view(buf, n))) : "";
  if (buf) LocalFree(buf);
  return text.empty() ? fmt::format("error {}", code) : fmt::format("{} (error {})", text, code);
}

RegistryRead SystemRegistry() {
  return [](RegistryHive hive, std::string_view key, std::string_view value) -> std::optional<std::string> {
    HKEY root = hive == RegistryHive::LocalMachine32 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    DWORD flags = RRF_RT_REG_SZ;
    // The installer is a 32-bit program: its per-machine key lives in the
    // 32-bit view, which a 64-bit process reaches only by asking for it.
    if (hive == RegistryHive::LocalMachine32) flags |= RRF_SUBKEY_WOW6432KEY;
    std::wstring k = base::win::Widen(key), v = base::win::Widen(value);
    DWORD bytes = 0;
    if (RegGetValueW(root, k.c_str(), v.c_str(), flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(out.size() * sizeof(wchar_t));
    if (RegGetValueW(root, k.c_str(), v.c_str(), flags, nullptr, out.data(), &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    out.resize(wcsnlen(out.c_str(), out.size()));
    return base::win::Narrow(out);
  };
}

base::Result<std::string> ApplicationDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::Errorf("program path: {}", WindowsErrorText(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return base::Error::New("program path: too long");
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return base::Error::New("program path: no folder");
  return base::win::Narrow(std::wstring_view(path).substr(0, slash));
}

base::Result<WebView2Loader> LoadWebView2Loader(const std::string& dir) {
  std::string path = dir;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  path += "\\";
  path += kLoaderDll;
  std::wstring wpath = base::win::Widen(path);
  // Only a full path in dir: a bare name would let LoadLibrary look in
  // other folders when dir has none.
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return base::Errorf("{} not found in {}", kLoaderDll, dir);
  HMODULE m = LoadLibraryExW(wpath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return base::Errorf("load {}: {}", path, WindowsErrorText(GetLastError()));
  FARPROC fn = GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions");
  if (!fn) {
    FreeLibrary(m);
    return base::Errorf("{} has no CreateCoreWebView2EnvironmentWithOptions", path);
  }
  return WebView2Loader{reinterpret_cast<void*>(m), reinterpret_cast<void*>(fn)};
}

#endif

}  // namespace vellumar::desktop
