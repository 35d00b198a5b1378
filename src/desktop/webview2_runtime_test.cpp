// The web view runtime lookup against registry stand-ins, the message the
// user reads without it, and (on Windows) the real registry views and the
// loader's rule: the program's own folder and nothing else.
#include "desktop/webview2_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "base/win/wide.h"
#endif

namespace vellumar::desktop {
namespace {

using Entries = std::map<std::tuple<RegistryHive, std::string, std::string>, std::string>;

RegistryRead standIn(const Entries& entries) {
  return [entries](RegistryHive hive, std::string_view key, std::string_view value) -> std::optional<std::string> {
    auto it = entries.find({hive, std::string(key), std::string(value)});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  };
}

Entries with(std::initializer_list<std::pair<RegistryHive, std::string>> versions) {
  Entries e;
  for (const auto& [hive, v] : versions)
    e[{hive, std::string(kRuntimeClientKey), std::string(kRuntimeVersionValue)}] = v;
  return e;
}

constexpr auto kMachine = RegistryHive::LocalMachine32;
constexpr auto kUser = RegistryHive::CurrentUser;

TEST(WebView2Runtime, LookupTakesMachineThenUserAndSkipsUninstalledValues) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<std::string> version;
    bool perMachine;
  } cases[] = {
      {"nothing installed", {}, std::nullopt, false},
      {"per machine", with({{kMachine, "120.0.2210.91"}}), "120.0.2210.91", true},
      {"per user", with({{kUser, "119.0.2151.97"}}), "119.0.2151.97", false},
      {"both: machine wins", with({{kMachine, "120.0.2210.91"}, {kUser, "121.0.1.1"}}), "120.0.2210.91", true},
      {"uninstalled machine install leaves 0.0.0.0", with({{kMachine, "0.0.0.0"}, {kUser, "121.0.1.1"}}),
       "121.0.1.1", false},
      {"empty value", with({{kMachine, ""}}), std::nullopt, false},
      {"blank around the version", with({{kUser, " 120.0.2210.91 "}}), "120.0.2210.91", false},
      {"three parts", with({{kMachine, "120.0.2210"}}), std::nullopt, false},
      {"not numbers", with({{kMachine, "120.0.beta.1"}}), std::nullopt, false},
      {"empty part", with({{kMachine, "120..2210.91"}}), std::nullopt, false},
      {"sign", with({{kMachine, "-1.0.0.1"}}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = FindWebView2Runtime(standIn(c.entries));
    ASSERT_EQ(got.has_value(), c.version.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->version, *c.version) << c.name;
    EXPECT_EQ(got->perMachine, c.perMachine) << c.name;
  }
}

TEST(WebView2Runtime, LookupReadsOnlyTheRuntimeClientKey) {
  // The stable browser's client key is not the runtime; its version must
  // not count.
  Entries e;
  e[{kMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}", "pv"}] =
      "120.0.2210.91";
  e[{kMachine, std::string(kRuntimeClientKey), "name"}] = "WebView2 Runtime";
  EXPECT_FALSE(FindWebView2Runtime(standIn(e)));
}

TEST(WebView2Runtime, MessageNamesTheAddressInBothLanguages) {
  std::string m = noWebViewMessage("http://127.0.0.1:8481/", "WebView2 Runtime not installed");
  EXPECT_NE(m.find("未找到可用的 WebView2 运行时"), std::string::npos) << m;
  EXPECT_NE(m.find("No usable WebView2 Runtime was found"), std::string::npos) << m;
  // Once in each language.
  auto first = m.find("http://127.0.0.1:8481/");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(m.find("http://127.0.0.1:8481/", first + 1), std::string::npos);
  EXPECT_NE(m.find("(WebView2 Runtime not installed)"), std::string::npos);
}

#ifdef _WIN32

namespace fs = std::filesystem;

constexpr HRESULT kStandInCode = static_cast<HRESULT>(0x20564C52);

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("vellumar-loader-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return base::win::Narrow(path_.wstring()); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void copyStandIn(const char* from, const fs::path& to) { fs::copy_file(fs::path(from), to, fs::copy_options::overwrite_existing); }

TEST(WebView2Loader, TakenFromTheGivenFolderAndCalled) {
  TempDir app;
  copyStandIn(VELLUMAR_STANDIN_DLL, app / "WebView2Loader.dll");
  auto got = LoadWebView2Loader(app.str());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_NE(got->createEnvironment, nullptr);
  auto fn = reinterpret_cast<HRESULT(WINAPI*)(PCWSTR, PCWSTR, void*, void*)>(got->createEnvironment);
  EXPECT_EQ(fn(nullptr, nullptr, nullptr, nullptr), kStandInCode);
  wchar_t loaded[MAX_PATH] = {};
  GetModuleFileNameW(static_cast<HMODULE>(got->module), loaded, MAX_PATH);
  EXPECT_EQ(fs::path(loaded).parent_path(), fs::path(base::win::Widen(app.str())));
  FreeLibrary(static_cast<HMODULE>(got->module));
}

TEST(WebView2Loader, NeverFromTheWorkingFolderOrPath) {
  TempDir app, elsewhere;
  copyStandIn(VELLUMAR_STANDIN_DLL, elsewhere / "WebView2Loader.dll");
  auto cwd = fs::current_path();
  fs::current_path(fs::path(base::win::Widen(elsewhere.str())));
  std::wstring oldPath(32768, L'\0');
  oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), static_cast<DWORD>(oldPath.size())));
  SetEnvironmentVariableW(L"PATH", (base::win::Widen(elsewhere.str()) + L";" + oldPath).c_str());

  auto got = LoadWebView2Loader(app.str());

  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  fs::current_path(cwd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "WebView2Loader.dll not found in " + app.str());
  EXPECT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
}

TEST(WebView2Loader, BrokenOrWrongFilesAreErrors) {
  {
    TempDir app;
    std::ofstream(app / "WebView2Loader.dll", std::ios::binary) << "MZ but nothing a loader can map";
    auto got = LoadWebView2Loader(app.str());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind("load " + app.str() + "\\WebView2Loader.dll: ", 0), 0u)
        << got.error().message();
  }
  {
    TempDir app;
    copyStandIn(VELLUMAR_NOENTRY_DLL, app / "WebView2Loader.dll");
    auto got = LoadWebView2Loader(app.str());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              app.str() + "\\WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  }
  {
    TempDir app;
    fs::create_directories(app / "WebView2Loader.dll");
    auto got = LoadWebView2Loader(app.str() + "\\");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "WebView2Loader.dll not found in " + app.str() + "\\");
  }
}

TEST(WebView2Loader, ApplicationDirectoryHoldsTheProgram) {
  auto dir = ApplicationDirectory();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(fs::exists(fs::path(base::win::Widen(*dir)) / "desktop_win32_test.exe")) << *dir;
}

// The real registry: the per-machine value is read from the 32-bit view
// only, where the 32-bit installer writes it.
TEST(WebView2Registry, ReadsTheViewsTheInstallerWrites) {
  const std::wstring key = L"Software\\VellumarTest\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::string keyUtf8 = base::win::Narrow(key);
  auto write = [&](HKEY root, REGSAM view, const wchar_t* v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(v),
                             static_cast<DWORD>((wcslen(v) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  };
  auto cleanup = [&] {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VellumarTest");
    HKEY sw = nullptr;
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | view, &sw) == ERROR_SUCCESS) {
        RegDeleteTreeW(sw, L"VellumarTest");
        RegCloseKey(sw);
      }
  };
  cleanup();
  auto read = SystemRegistry();
  EXPECT_FALSE(read(RegistryHive::CurrentUser, keyUtf8, "pv"));

  write(HKEY_CURRENT_USER, 0, L"119.0.2151.97");
  EXPECT_EQ(read(RegistryHive::CurrentUser, keyUtf8, "pv").value_or("-"), "119.0.2151.97");

  write(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"1.2.3.4");
  EXPECT_FALSE(read(RegistryHive::LocalMachine32, keyUtf8, "pv")) << "read the 64-bit view";
  write(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91");
  EXPECT_EQ(read(RegistryHive::LocalMachine32, keyUtf8, "pv").value_or("-"), "120.0.2210.91");
  cleanup();
}

// The desktop programs' resources as Windows reads them back: the version
// block in both languages, the manifest and the icon sizes.
std::string versionString(const std::vector<char>& block, const wchar_t* lang, const wchar_t* name) {
  std::wstring q = std::wstring(L"\\StringFileInfo\\") + lang + L"\\" + name;
  wchar_t* v = nullptr;
  UINT n = 0;
  if (!VerQueryValueW(block.data(), q.c_str(), reinterpret_cast<void**>(&v), &n) || !v) return "<missing>";
  return base::win::Narrow(std::wstring_view(v, n && v[n - 1] == 0 ? n - 1 : n));
}

TEST(DesktopResources, VersionBlockManifestAndIconReadBack) {
  std::wstring exe = base::win::Widen(VELLUMAR_HOST_EXE);
  DWORD handle = 0, size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version block in " << VELLUMAR_HOST_EXE;
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
  EXPECT_EQ(versionString(block, L"080404B0", L"ProductName"), "Vellumar 韦拉姆");
  EXPECT_EQ(versionString(block, L"040904B0", L"ProductName"), "Vellumar");
  EXPECT_NE(versionString(block, L"080404B0", L"FileDescription").find("桌面版"), std::string::npos);
  EXPECT_NE(versionString(block, L"040904B0", L"FileDescription").find("desktop"), std::string::npos);
  for (const wchar_t* lang : {L"080404B0", L"040904B0"}) {
    EXPECT_EQ(versionString(block, lang, L"FileVersion"), VELLUMAR_PROJECT_VERSION);
    EXPECT_EQ(versionString(block, lang, L"OriginalFilename"), "desktop_win32_host.exe");
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(m, nullptr);
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(r, nullptr) << "no manifest";
  std::string manifest(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r));
  for (const char* want : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "PerMonitorV2",
                           ">UTF-8</activeCodePage>", "<longPathAware", "Microsoft.Windows.Common-Controls",
                           "version=\"6.0.0.0\""})
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  // One manifest only: the build's common one is not linked in as well.
  int manifests = 0;
  EnumResourceNamesW(
      m, MAKEINTRESOURCEW(24),
      [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
        ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1);

  HRSRC g = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(g, nullptr) << "no icon";
  const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(m, g)));
  int count = dir[4] | (dir[5] << 8);
  std::vector<int> sizes;
  for (int i = 0; i < count; i++) sizes.push_back(dir[6 + 14 * i] ? dir[6 + 14 * i] : 256);
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
  FreeLibrary(m);
}

#endif

}  // namespace
}  // namespace vellumar::desktop
