// The web view runtime lookup against registry stand-ins, the message the
// user reads without it, and (on Windows) the real registry views and the
// loader's rule: the program's own folder and nothing else.
#include "desktop/webview2_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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

// The returned reader owns a copy of the map, so it stays valid after a temporary such as
// with(...) is gone. A missing triple gives nullopt while a value stored as "" comes back as an
// empty string, which lets the cases tell "no value" from "empty value".
RegistryRead standIn(const Entries& entries) {
  return [entries](RegistryHive hive, std::string_view key, std::string_view value) -> std::optional<std::string> {
    auto it = entries.find({hive, std::string(key), std::string(value)});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  };
}

// Assigning through e[...] means a second pair for the same hive replaces the first. The map sorts
// by hive, so the order in which a case lists its pairs cannot influence the lookup: "machine
// before user" lists the user first and still expects the machine's version in front.
Entries with(std::initializer_list<std::pair<RegistryHive, std::string>> versions) {
  Entries e;
  for (const auto& [hive, v] : versions)
    e[{hive, std::string(kRuntimeClientKey), std::string(kRuntimeVersionValue)}] = v;
  return e;
}

// The names without a suffix are the 32-bit view for the machine but the 64-bit view for the user;
// the suffix marks the other view of each.
constexpr auto kMachine = RegistryHive::LocalMachine32;
constexpr auto kMachine64 = RegistryHive::LocalMachine64;
constexpr auto kUser = RegistryHive::CurrentUser64;
constexpr auto kUser32 = RegistryHive::CurrentUser32;

// Duplicates are dropped within one scope only: 120.0.2210.91 in both machine views gives one
// entry, but the same version for machine and user gives two, because their files lie in different
// folders. A version counts when it has four numeric parts after trimming blanks and is not
// 0.0.0.0.
TEST(WebView2Runtime, RegisteredInstallsInLookupOrderWithoutUninstalledValues) {
  struct Case {
    const char* name;
    Entries entries;
    std::vector<std::pair<std::string, bool>> want;  // version, per machine
  } cases[] = {
      {"nothing installed", {}, {}},
      {"per machine", with({{kMachine, "120.0.2210.91"}}), {{"120.0.2210.91", true}}},
      {"per machine, 64-bit view", with({{kMachine64, "120.0.2210.91"}}), {{"120.0.2210.91", true}}},
      {"per user", with({{kUser, "119.0.2151.97"}}), {{"119.0.2151.97", false}}},
      {"per user, 32-bit view", with({{kUser32, "119.0.2151.97"}}), {{"119.0.2151.97", false}}},
      {"machine before user", with({{kUser, "121.0.1.1"}, {kMachine, "120.0.2210.91"}}),
       {{"120.0.2210.91", true}, {"121.0.1.1", false}}},
      {"same version in both views listed once", with({{kMachine, "120.0.2210.91"}, {kMachine64, "120.0.2210.91"}}),
       {{"120.0.2210.91", true}}},
      {"same version per machine and per user: both", with({{kMachine, "120.0.2210.91"}, {kUser, "120.0.2210.91"}}),
       {{"120.0.2210.91", true}, {"120.0.2210.91", false}}},
      {"uninstalled machine install leaves 0.0.0.0", with({{kMachine, "0.0.0.0"}, {kUser, "121.0.1.1"}}),
       {{"121.0.1.1", false}}},
      {"empty value", with({{kMachine, ""}}), {}},
      {"blank around the version", with({{kUser, " 120.0.2210.91 "}}), {{"120.0.2210.91", false}}},
      {"three parts", with({{kMachine, "120.0.2210"}}), {}},
      {"not numbers", with({{kMachine, "120.0.beta.1"}}), {}},
      {"empty part", with({{kMachine, "120..2210.91"}}), {}},
      {"sign", with({{kMachine, "-1.0.0.1"}}), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    // The vectors are compared element by element, so this checks the order of the installs as
    // well as their content.
    for (const auto& e : RegisteredRuntimes(standIn(c.entries))) got.emplace_back(e.version, e.perMachine);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WebView2Runtime, LookupReadsOnlyTheRuntimeClientKey) {
  // The stable browser's client key is not the runtime; its version must
  // not count.
  Entries e;
  // The value name and the version are both well formed here, so the key alone has to exclude this
  // entry.
  e[{kMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}", "pv"}] =
      "120.0.2210.91";
  // The right key without a version value: the presence of the key must not count as an install.
  e[{kMachine, std::string(kRuntimeClientKey), "name"}] = "WebView2 Runtime";
  EXPECT_TRUE(RegisteredRuntimes(standIn(e)).empty());
}

// A file system of a few files; folders are what the files imply.
FileProbe filesStandIn(std::set<std::string> files) {
  // Both callbacks hold their own copy of the set, so the probe can outlive the argument it was
  // made from.
  FileProbe p;
  // The match is on the exact string. The lookup must build its paths with the same case and
  // backslashes as the cases do, which a real Windows file system would not insist on.
  p.isFile = [files](const std::string& path) { return files.count(path) > 0; };
  p.subfolders = [files](const std::string& path) {
    // The set merges files that share a folder and sorts the names as text, so "120.0.2210.91"
    // comes before "99.0.1150.2". A lookup that took the last name as the newest version would
    // fail the case with files but no record.
    std::set<std::string> out;
    // The trailing backslash keeps a sibling such as "Application2" from matching "Application",
    // and makes the text after the prefix start with the child's name.
    std::string prefix = path + "\\";
    // The child's name runs from the end of the prefix to the next backslash: below "R\\", the
    // file "R\\120.0.2210.91\\x.dll" yields "120.0.2210.91".
    for (const auto& f : files)
      if (f.rfind(prefix, 0) == 0) out.insert(f.substr(prefix.size(), f.find('\\', prefix.size()) - prefix.size()));
    return std::vector<std::string>(out.begin(), out.end());
  };
  return p;
}

// These paths exist only as strings for the probe. The two roots differ so that the folder in a
// result shows whether the machine's or the user's install was taken.
const std::string kMachineRoot = "C:\\PF86\\Microsoft\\EdgeWebView\\Application";
const std::string kUserRoot = "C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

// kRuntimeLibrary is a path relative to the version folder, so the same constant also serves for a
// fixed folder, which has no version level.
std::string libraryIn(const std::string& root, const std::string& version) {
  return root + "\\" + version + "\\" + std::string(kRuntimeLibrary);
}

// A fixed folder decides the result alone, even when it is empty and a good install exists.
// Otherwise the first record whose library exists wins; if none has one, the first record is
// reported, so that the user learns which install is broken. Folders without a record are
// considered only when there are no records.
TEST(WebView2Runtime, LocateTakesTheFirstRegisteredInstallWithItsLibrary) {
  using O = RuntimeLookup::Outcome;
  struct Case {
    const char* name;
    Entries entries;
    std::set<std::string> files;
    std::string fixed;
    O outcome;
    std::string version, folder;
    bool perMachine, isFixed;
  } cases[] = {
      {"nothing", {}, {}, "", O::NotInstalled, "", "", false, false},
      {"per machine", with({{kMachine, "120.0.2210.91"}}), {libraryIn(kMachineRoot, "120.0.2210.91")}, "", O::Found,
       "120.0.2210.91", kMachineRoot + "\\120.0.2210.91", true, false},
      {"per user", with({{kUser, "121.0.1.1"}}), {libraryIn(kUserRoot, "121.0.1.1")}, "", O::Found, "121.0.1.1",
       kUserRoot + "\\121.0.1.1", false, false},
      {"per-machine record without files falls through to the user's",
       with({{kMachine, "120.0.2210.91"}, {kUser, "121.0.1.1"}}), {libraryIn(kUserRoot, "121.0.1.1")}, "", O::Found,
       "121.0.1.1", kUserRoot + "\\121.0.1.1", false, false},
      {"a per-user record is not looked for in the machine's folder", with({{kUser, "121.0.1.1"}}),
       {libraryIn(kMachineRoot, "121.0.1.1")}, "", O::RegisteredNoFiles, "121.0.1.1", kUserRoot + "\\121.0.1.1",
       false, false},
      {"records without files: the first is named", with({{kMachine, "120.0.2210.91"}, {kUser, "121.0.1.1"}}), {},
       "", O::RegisteredNoFiles, "120.0.2210.91", kMachineRoot + "\\120.0.2210.91", true, false},
      {"version folder without the library", with({{kMachine, "120.0.2210.91"}}),
       {kMachineRoot + "\\120.0.2210.91\\msedgewebview2.exe"}, "", O::RegisteredNoFiles, "120.0.2210.91",
       kMachineRoot + "\\120.0.2210.91", true, false},
      {"files without a record: the newest version folder is named",
       {},
       {libraryIn(kMachineRoot, "99.0.1150.2"), libraryIn(kMachineRoot, "120.0.2210.91"),
        libraryIn(kUserRoot, "110.0.1.1"), kMachineRoot + "\\SetupMetrics\\" + std::string(kRuntimeLibrary),
        kMachineRoot + "\\130.0.0.1\\msedgewebview2.exe"},
       "", O::FilesNoRecord, "120.0.2210.91", kMachineRoot + "\\120.0.2210.91", true, false},
      {"a fixed folder with the library wins over an install", with({{kMachine, "120.0.2210.91"}}),
       {libraryIn(kMachineRoot, "120.0.2210.91"), "D:\\Fixed\\" + std::string(kRuntimeLibrary)}, "D:\\Fixed",
       O::Found, "", "D:\\Fixed", false, true},
      {"a fixed folder without it is named, not passed over", with({{kMachine, "120.0.2210.91"}}),
       {libraryIn(kMachineRoot, "120.0.2210.91")}, "D:\\Fixed", O::FixedFolderEmpty, "", "D:\\Fixed", false, true},
  };
  for (const auto& c : cases) {
    // The fields are filled by position: the machine's root, the user's root, then the fixed
    // folder. Swapping the first two would still compile.
    RuntimeFolders folders{kMachineRoot, kUserRoot, c.fixed};
    RuntimeLookup got = LocateRuntime(standIn(c.entries), folders, filesStandIn(c.files));
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.folder, c.folder) << c.name;
    EXPECT_EQ(got.perMachine, c.perMachine) << c.name;
    EXPECT_EQ(got.fixed, c.isFixed) << c.name;
  }
}

// What each failure says, in each language: the words that tell it from
// the others, and what it names.
struct MessageCase {
  // Filled by position as kind, version, folder and detail. An empty version or folder makes the
  // message test skip the check for it.
  WebViewFailure f;
  // The English fragment must not occur in the message of another kind, because the test also
  // searches each message for the fragments of the others.
  const char* zh;
  const char* en;
};

// The message test covers just the kinds listed here, so a new kind needs its own entry. For
// LibraryUnusable the folder field carries the full path of the library file, as the staged tests
// below expect from the real search.
std::vector<MessageCase> messageCases() {
  using K = WebViewFailure::Kind;
  const std::string folder = kMachineRoot + "\\120.0.2210.91";
  return {
      {{K::NotInstalled, "", "", "WebView2 Runtime not installed"}, "未找到可用的 WebView2 运行时",
       "No usable WebView2 Runtime was found"},
      {{K::RegisteredNoFiles, "120.0.2210.91", folder, "no library"}, "已登记为已安装，但其文件不在",
       "is registered as installed, but its files are not in"},
      {{K::FilesNoRecord, "120.0.2210.91", folder, "no record"}, "但 Windows 中没有它的安装记录",
       "but Windows has no record of installing them"},
      {{K::FixedFolderEmpty, "", "D:\\Fixed", "no library"}, "指定的文件夹 D:\\Fixed 中没有 WebView2 运行时",
       "The folder D:\\Fixed that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names holds no WebView2 Runtime"},
      {{K::LibraryUnusable, "120.0.2210.91", folder + "\\" + std::string(kRuntimeLibrary), "load: bad image"},
       "无法加载", "could not be loaded"},
      {{K::EnvironmentFailed, "120.0.2210.91", "", "HRESULT 0x80070002"}, "无法启动网页视图",
       "could not start the web view"},
      {{K::ControllerFailed, "120.0.2210.91", "", "HRESULT 0x80004005"}, "无法在窗口中创建网页视图",
       "could not make the web view in the window"},
      {{K::ProcessFailed, "120.0.2210.91", "", "browser process exited"}, "浏览器进程多次意外退出",
       "ended unexpectedly several times"},
      {{K::NoAnswer, "120.0.2210.91", "", "no answer from the runtime within 30 s"}, "没有响应：网页视图迟迟没有启动",
       "does not answer: the web view never started"},
  };
}

TEST(WebView2Runtime, EveryFailureIsNamedInBothLanguagesWithTheAddress) {
  const std::string url = "http://127.0.0.1:8481/";
  for (const auto& c : messageCases()) {
    std::string m = webViewFailureMessage(c.f, url);
    // The trace prints the whole message beside each failed check, since a bare position in a
    // string would explain little.
    SCOPED_TRACE(m);
    EXPECT_NE(m.find(c.zh), std::string::npos);
    EXPECT_NE(m.find(c.en), std::string::npos);
    // Chinese first, then English.
    EXPECT_LT(m.find(c.zh), m.find(c.en));
    // The address once in each language.
    auto first = m.find(url);
    // Stopping here matters: npos + 1 wraps to 0, so the next search would start again at the
    // beginning of the text.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(m.find(url, first + 1), std::string::npos);
    // The first address must come before the English wording, which places it in the Chinese half.
    EXPECT_LT(first, m.find(c.en));
    // The version and the folder where the failure has them.
    if (!c.f.version.empty()) {
      // The second search starts one character after the first hit, so it succeeds only if the
      // version is written twice.
      auto v = m.find(c.f.version);
      ASSERT_NE(v, std::string::npos);
      EXPECT_NE(m.find(c.f.version, v + 1), std::string::npos) << "in both languages";
    }
    // Unlike the version, the folder is required only once.
    if (!c.f.folder.empty()) EXPECT_NE(m.find(c.f.folder), std::string::npos);
    // The system's words last.
    EXPECT_TRUE(m.ends_with("(" + c.f.detail + ")"));
    // And no other failure's words.
    for (const auto& other : messageCases())
      if (other.f.kind != c.f.kind) EXPECT_EQ(m.find(other.en), std::string::npos) << other.en;
  }
}

// Found has no row because it is not a failure and has no kind to map to.
TEST(WebView2Runtime, LookupOutcomesBecomeTheirFailures) {
  using K = WebViewFailure::Kind;
  using O = RuntimeLookup::Outcome;
  struct Case {
    O outcome;
    K kind;
  } cases[] = {{O::NotInstalled, K::NotInstalled},
               {O::RegisteredNoFiles, K::RegisteredNoFiles},
               {O::FilesNoRecord, K::FilesNoRecord},
               {O::FixedFolderEmpty, K::FixedFolderEmpty}};
  for (const auto& c : cases) {
    // By position: outcome, version, folder, per machine, fixed.
    RuntimeLookup l{c.outcome, "120.0.2210.91", "C:\\R\\120.0.2210.91", true, false};
    auto f = failureOf(l);
    EXPECT_EQ(f.kind, c.kind);
    // When nothing is installed there is no folder to name, so neither the folder nor the detail
    // is checked for that outcome.
    if (c.outcome != O::NotInstalled) {
      EXPECT_EQ(f.folder, l.folder);
      EXPECT_FALSE(f.detail.empty());
    }
  }
}

// Codes with a known cause get an explanation after the number; others keep the bare form of eight
// hexadecimal digits. The casts are needed because 0x80070005 does not fit a 32-bit signed long:
// it becomes negative there but stays positive where long has 64 bits, and the expected text is
// the same for both.
TEST(WebView2Runtime, HRESULTsAUserCanActOnSayWhatTheyMean) {
  struct Case {
    long hr;
    const char* want;
  } cases[] = {
      {static_cast<long>(0x80070005), "HRESULT 0x80070005, access denied: the web view's data folder cannot be used"},
      {static_cast<long>(0x8007139F), "HRESULT 0x8007139F, invalid state: a web view with other settings uses the "
                                      "same data folder"},
      {static_cast<long>(0x80070002), "HRESULT 0x80070002, file not found: a program of the runtime is missing"},
      {static_cast<long>(0x8000FFFF), "HRESULT 0x8000FFFF"},
      {0x20564C52, "HRESULT 0x20564C52"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeHRESULT(c.hr), c.want);
}

#ifdef _WIN32

namespace fs = std::filesystem;

constexpr HRESULT kStandInCode = static_cast<HRESULT>(0x20564C52);

// Owns a fresh folder for its lifetime. Pass it by reference: the destructor of a copy would
// delete the folder while the original still uses it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Random numbers in the name keep test programs that run at the same time out of each other's
    // folders.
    path_ = fs::temp_directory_path() / ("vellumar-loader-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code does not throw for file system errors, which a destructor
    // must not do. Windows will not delete a DLL that is still loaded, and in that case the folder
    // simply stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return base::win::Narrow(path_.wstring()); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The target's folder must exist already. A failed copy throws, which the test framework reports
// as a failure of the running test.
void copyStandIn(const char* from, const fs::path& to) { fs::copy_file(fs::path(from), to, fs::copy_options::overwrite_existing); }

// A loader in the given folder is loaded, called, and then traced back to that folder.
TEST(WebView2Loader, TakenFromTheGivenFolderAndCalled) {
  TempDir app;
  copyStandIn(VELLUMAR_STANDIN_DLL, app / "WebView2Loader.dll");
  auto got = LoadWebView2Loader(app.str());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_NE(got->entry, nullptr);
  // False marks an entry point that belongs to the loader rather than to the runtime's own
  // library; CreateEnvironment receives the same object in both cases.
  EXPECT_FALSE(got->runtimeOwn);
  EXPECT_EQ(CreateEnvironment(*got, L"", nullptr), kStandInCode);
  wchar_t loaded[MAX_PATH] = {};
  // Asks Windows which file the module came from, since a successful load alone would not show
  // that it came from this folder.
  GetModuleFileNameW(static_cast<HMODULE>(got->module), loaded, MAX_PATH);
  EXPECT_EQ(fs::path(loaded).parent_path(), fs::path(base::win::Widen(app.str())));
  // Unloading lets the temporary folder be deleted, and lets the next test state that no module of
  // this name is in the process.
  FreeLibrary(static_cast<HMODULE>(got->module));
}

// A working decoy lies both in the current folder and at the front of PATH, while the application
// folder is empty. Any fallback to the usual DLL search would therefore load the decoy instead of
// reporting an error.
TEST(WebView2Loader, NeverFromTheWorkingFolderOrPath) {
  TempDir app, elsewhere;
  copyStandIn(VELLUMAR_STANDIN_DLL, elsewhere / "WebView2Loader.dll");
  auto cwd = fs::current_path();
  fs::current_path(fs::path(base::win::Widen(elsewhere.str())));
  // An environment variable holds at most 32767 characters, so this buffer always suffices. On
  // success the call returns the length without the terminator, and the resize trims the string to
  // exactly that.
  std::wstring oldPath(32768, L'\0');
  oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), static_cast<DWORD>(oldPath.size())));
  SetEnvironmentVariableW(L"PATH", (base::win::Widen(elsewhere.str()) + L";" + oldPath).c_str());

  auto got = LoadWebView2Loader(app.str());

  // Both settings are restored before the first assertion, because a failed ASSERT leaves the test
  // at once and later tests would inherit them. A folder that is still the current one could not
  // be deleted either.
  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  fs::current_path(cwd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "WebView2Loader.dll not found in " + app.str());
  // Checks the whole process, whichever way a module might have come in. This relies on earlier
  // tests having freed their loader.
  EXPECT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
}

TEST(WebView2Loader, BrokenOrWrongFilesAreErrors) {
  {
    TempDir app;
    // The file exists, so the search succeeds and the failure has to come from loading it.
    std::ofstream(app / "WebView2Loader.dll", std::ios::binary) << "MZ but nothing a loader can map";
    auto got = LoadWebView2Loader(app.str());
    ASSERT_FALSE(got.ok());
    // Only the start of the text is compared, because the system's own wording follows it and
    // varies with the language of Windows.
    EXPECT_EQ(got.error().message().rfind("load " + app.str() + "\\WebView2Loader.dll: ", 0), 0u)
        << got.error().message();
  }
  {
    TempDir app;
    // A valid DLL that loads but lacks the export, so the error has to name the missing function.
    copyStandIn(VELLUMAR_NOENTRY_DLL, app / "WebView2Loader.dll");
    auto got = LoadWebView2Loader(app.str());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              app.str() + "\\WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  }
  {
    TempDir app;
    // A folder with the loader's name is not a file and must be reported as not found. The
    // trailing backslash passed below shows that the message repeats the folder exactly as it was
    // given.
    fs::create_directories(app / "WebView2Loader.dll");
    auto got = LoadWebView2Loader(app.str() + "\\");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "WebView2Loader.dll not found in " + app.str() + "\\");
  }
}

TEST(WebView2Loader, ApplicationDirectoryHoldsTheProgram) {
  auto dir = ApplicationDirectory();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  // The program looked for is this test itself, so the name must follow the name of the build
  // target.
  EXPECT_TRUE(fs::exists(fs::path(base::win::Widen(*dir)) / "desktop_win32_test.exe")) << *dir;
}

// The lookup and the library against the real registry and file system:
// the runtime's records under a test key of the user's registry (both
// views), its folders in a temporary folder, the stand-in as its library.
class StagedRuntime {
 public:
  StagedRuntime() {
    // Clears records left by a run that ended before its destructor. The registry key is the same
    // for every instance, so two of them must not be alive at once: each would erase the records
    // of the other.
    clean();
    folders_.perMachine = base::win::Narrow((root_ / "machine").wstring());
    folders_.perUser = base::win::Narrow((root_ / "user").wstring());
    fs::create_directories(root_ / "machine");
    fs::create_directories(root_ / "user");
    fs::create_directories(root_ / "app");
  }
  ~StagedRuntime() { clean(); }

  // The record a per-user install writes, in the user's registry.
  void record(const wchar_t* version) {
    HKEY k = nullptr;
    // No view flag is given because Windows does not split the user's Software key into views, so
    // one write serves both user hives. A failed ASSERT here leaves only this method; the calling
    // test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, testKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: "120.0.2210.91" has 13 characters, so 14 *
    // 2 = 28 bytes are written.
    ASSERT_EQ(RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                             static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // A per-user version folder with `library` (a file to copy, or text) as the runtime's library.
  fs::path versionFolder(const char* version) {
    // Creates the folders down to where the library belongs but no library, and returns the
    // version folder. On its own it stages an install whose files are gone.
    fs::path dir = root_ / "user" / version;
    fs::create_directories(dir / "EBWebView" / "x64");
    return dir;
  }
  // The folders exist after this call but the file does not; the caller copies or writes it.
  fs::path library(const char* version) { return versionFolder(version) / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"; }
  // A per-user install as its installer leaves it: the record, and `dll` as its library.
  void install(const char* version, const char* dll = VELLUMAR_STANDIN_DLL) {
    record(base::win::Widen(version).c_str());
    copyStandIn(dll, library(version));
  }

  // The registry as the lookup reads it, moved under the test key.
  RegistryRead registry() const {
    return [sys = SystemRegistry()](RegistryHive hive, std::string_view key, std::string_view value) {
      // Machine hives are answered with nothing, so a runtime that is really installed on the test
      // computer cannot change a result.
      bool machine = hive == RegistryHive::LocalMachine32 || hive == RegistryHive::LocalMachine64;
      if (machine) return std::optional<std::string>();
      // Drops the first part of the key and puts the rest under the test key:
      // "SOFTWARE\\Microsoft\\X" becomes "Software\\VellumarTest\\Microsoft\\X". testKey() must
      // cut in the same way, or records would be written where the lookup does not read.
      std::string_view rest = key.substr(key.find('\\') + 1);
      return sys(hive, "Software\\VellumarTest\\" + std::string(rest), value);
    };
  }
  RuntimeFolders folders() const { return folders_; }
  std::string app() const { return base::win::Narrow((root_ / "app").wstring()); }
  fs::path root() const { return root_; }
  FactoryOrFailure find(std::string fixed = "") const {
    // Works on a copy, so a fixed folder given to one call does not carry over to the next.
    RuntimeFolders f = folders_;
    f.fixed = std::move(fixed);
    return FindEnvironmentFactory(app(), registry(), f, SystemFileProbe());
  }

 private:
  static std::wstring testKey() {
    std::string rest = std::string(kRuntimeClientKey).substr(std::string(kRuntimeClientKey).find('\\') + 1);
    return L"Software\\VellumarTest\\" + base::win::Widen(rest);
  }
  // The result is ignored because a missing key is the normal case for the first call.
  void clean() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VellumarTest"); }
  // Must stay declared before root_, whose initializer reads it; members are initialized in order
  // of declaration.
  TempDir tmp_;
  fs::path root_ = fs::path(base::win::Widen(tmp_.str()));
  RuntimeFolders folders_;
};

// The failure's message in both languages, as the window shows it.
void expectMessage(const WebViewFailure& f, const char* zh, const char* en) {
  std::string m = webViewFailureMessage(f, "http://127.0.0.1:8480/");
  EXPECT_NE(m.find(zh), std::string::npos) << m;
  EXPECT_NE(m.find(en), std::string::npos) << m;
}

// Each block stages its own runtime, and its app folder is empty, so no loader can take over. The
// ASSERT on the factory comes first because the failure is meaningful only without one.
TEST(WebView2Staged, EachBranchOfTheLookupAsTheWindowMeetsIt) {
  using K = WebViewFailure::Kind;
  {
    StagedRuntime rt;
    auto got = rt.find();
    ASSERT_FALSE(got.factory);
    EXPECT_EQ(got.failure.kind, K::NotInstalled);
    expectMessage(got.failure, "未找到可用的 WebView2 运行时", "No usable WebView2 Runtime was found");
  }
  {
    SCOPED_TRACE("a record without files");
    StagedRuntime rt;
    rt.record(L"120.0.2210.91");
    rt.versionFolder("120.0.2210.91");  // the folder, but no library in it
    auto got = rt.find();
    ASSERT_FALSE(got.factory);
    EXPECT_EQ(got.failure.kind, K::RegisteredNoFiles);
    EXPECT_EQ(got.failure.version, "120.0.2210.91");
    EXPECT_EQ(got.failure.folder, rt.folders().perUser + "\\120.0.2210.91");
    expectMessage(got.failure, "已登记为已安装，但其文件不在", "is registered as installed, but its files are not in");
  }
  {
    SCOPED_TRACE("files without a record");
    StagedRuntime rt;
    // The library is in place but record() is never called.
    copyStandIn(VELLUMAR_STANDIN_DLL, rt.library("120.0.2210.91"));
    auto got = rt.find();
    ASSERT_FALSE(got.factory);
    EXPECT_EQ(got.failure.kind, K::FilesNoRecord);
    EXPECT_EQ(got.failure.folder, rt.folders().perUser + "\\120.0.2210.91");
    expectMessage(got.failure, "但 Windows 中没有它的安装记录", "but Windows has no record of installing them");
  }
  {
    SCOPED_TRACE("a library that is no library");
    StagedRuntime rt;
    rt.record(L"120.0.2210.91");
    // The file is present, so the lookup itself succeeds and the failure comes only when Windows
    // tries to load it.
    std::ofstream(rt.library("120.0.2210.91"), std::ios::binary) << "MZ but nothing Windows can map";
    auto got = rt.find();
    ASSERT_FALSE(got.factory);
    EXPECT_EQ(got.failure.kind, K::LibraryUnusable);
    // For this kind the field names the library file, not the folder that holds it.
    EXPECT_EQ(got.failure.folder, base::win::Narrow(rt.library("120.0.2210.91").wstring()));
    EXPECT_EQ(got.failure.detail.rfind("load " + got.failure.folder + ": ", 0), 0u) << got.failure.detail;
    expectMessage(got.failure, "无法加载", "could not be loaded");
  }
  {
    SCOPED_TRACE("a library without the runtime's entry point");
    StagedRuntime rt;
    rt.install("120.0.2210.91", VELLUMAR_NOENTRY_DLL);
    auto got = rt.find();
    ASSERT_FALSE(got.factory);
    EXPECT_EQ(got.failure.kind, K::LibraryUnusable);
    EXPECT_EQ(got.failure.detail, got.failure.folder + " has no CreateWebViewEnvironmentWithOptionsInternal");
    expectMessage(got.failure, "无法加载", "could not be loaded");
  }
  {
    SCOPED_TRACE("a fixed folder without the runtime");
    StagedRuntime rt;
    // The folder is not even created: a fixed folder that does not exist is reported like one
    // without the runtime.
    auto got = rt.find(base::win::Narrow((rt.root() / "fixed").wstring()));
    ASSERT_FALSE(got.factory);
    EXPECT_EQ(got.failure.kind, K::FixedFolderEmpty);
    expectMessage(got.failure, "中没有 WebView2 运行时", "holds no WebView2 Runtime");
  }
}

// What the library was called with, as the stand-in wrote it down.
std::string calledWith(const TempDir& dir) {
  std::ifstream in(dir / "called");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(WebView2Staged, TheRuntimeOrTheLoaderBesideTheProgramCreatesTheEnvironment) {
  TempDir rec;
  _putenv_s("VELLUMAR_STANDIN_RECORD", base::win::Narrow((rec / "called").wstring()).c_str());
  auto called = [&] {
    std::string line = calledWith(rec);
    // Removed after each reading, so that a block whose call never arrives cannot pass on the
    // record of the block before it.
    fs::remove(rec / "called");
    return line;
  };
  const std::wstring data = L"C:\\data\\webview";
  {
    SCOPED_TRACE("the installed runtime");
    StagedRuntime rt;
    rt.install("120.0.2210.91");
    auto got = rt.find();
    ASSERT_TRUE(got.factory) << webViewFailureMessage(got.failure, "");
    EXPECT_TRUE(got.factory->runtimeOwn);
    EXPECT_EQ(got.factory->version, "120.0.2210.91");
    EXPECT_EQ(CreateEnvironment(*got.factory, data, nullptr), kStandInCode);
    EXPECT_EQ(called(), "runtime 1 0 C:\\data\\webview");
  }
  {
    SCOPED_TRACE("a fixed-version folder");
    StagedRuntime rt;
    fs::path fixed = rt.root() / "fixed";
    // A fixed folder holds the library directly, without a version folder in between.
    fs::create_directories(fixed / "EBWebView" / "x64");
    copyStandIn(VELLUMAR_STANDIN_DLL, fixed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    auto got = rt.find(base::win::Narrow(fixed.wstring()));
    ASSERT_TRUE(got.factory) << webViewFailureMessage(got.failure, "");
    EXPECT_TRUE(got.factory->fixed);
    EXPECT_EQ(CreateEnvironment(*got.factory, L"", nullptr), kStandInCode);
    // Compared with the installed runtime, the second number is 1 instead of 0, and the empty data
    // folder is recorded as "-".
    EXPECT_EQ(called(), "runtime 1 1 -");
  }
  {
    SCOPED_TRACE("a loader beside the program comes first");
    StagedRuntime rt;
    rt.install("120.0.2210.91");
    // The installed runtime is complete as well, so the word "loader" in the record shows a real
    // preference and not a last resort.
    copyStandIn(VELLUMAR_STANDIN_DLL, rt.root() / "app" / "WebView2Loader.dll");
    auto got = rt.find();
    ASSERT_TRUE(got.factory);
    EXPECT_FALSE(got.factory->runtimeOwn);
    EXPECT_EQ(CreateEnvironment(*got.factory, data, nullptr), kStandInCode);
    EXPECT_EQ(called(), "loader C:\\data\\webview");
  }
  {
    SCOPED_TRACE("a loader beside the program that does not load is passed over");
    StagedRuntime rt;
    rt.install("120.0.2210.91");
    // This loader loads but has no entry point, so the search goes on to the installed runtime
    // instead of failing.
    copyStandIn(VELLUMAR_NOENTRY_DLL, rt.root() / "app" / "WebView2Loader.dll");
    auto got = rt.find();
    ASSERT_TRUE(got.factory);
    EXPECT_TRUE(got.factory->runtimeOwn);
  }
  // An empty value removes the variable from the environment on Windows.
  _putenv_s("VELLUMAR_STANDIN_RECORD", "");
}

// The real registry: the per-machine value is read from the 32-bit view
// only, where the 32-bit installer writes it.
TEST(WebView2Registry, ReadsTheViewsTheInstallerWrites) {
  // A key under the test's own name, so the records of a real install are neither read nor
  // overwritten.
  const std::wstring key = L"Software\\VellumarTest\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::string keyUtf8 = base::win::Narrow(key);
  // The view flag selects which of the two machine registries is written; the user's key needs
  // none. Writing to the machine's hive requires administrator rights, without which the ASSERT
  // reports the failure.
  auto write = [&](HKEY root, REGSAM view, const wchar_t* v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(v),
                             static_cast<DWORD>((wcslen(v) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  };
  // RegDeleteTreeW takes no view flag, so the Software key of each view is opened first and the
  // tree deleted below that handle. A view that cannot be opened is skipped.
  auto cleanup = [&] {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VellumarTest");
    HKEY sw = nullptr;
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | view, &sw) == ERROR_SUCCESS) {
        RegDeleteTreeW(sw, L"VellumarTest");
        RegCloseKey(sw);
      }
  };
  // Run before as well as after the test, because a leftover value would break the next check,
  // which expects none.
  cleanup();
  auto read = SystemRegistry();
  EXPECT_FALSE(read(RegistryHive::CurrentUser64, keyUtf8, "pv"));

  write(HKEY_CURRENT_USER, 0, L"119.0.2151.97");
  EXPECT_EQ(read(RegistryHive::CurrentUser64, keyUtf8, "pv").value_or("-"), "119.0.2151.97");

  // The 64-bit view is written first and with a different version. The 32-bit read must still find
  // nothing, and after the next write it must return 120.0.2210.91 and not 1.2.3.4.
  write(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"1.2.3.4");
  EXPECT_FALSE(read(RegistryHive::LocalMachine32, keyUtf8, "pv")) << "read the 64-bit view";
  write(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91");
  EXPECT_EQ(read(RegistryHive::LocalMachine32, keyUtf8, "pv").value_or("-"), "120.0.2210.91");
  cleanup();
}

// The desktop programs' resources as Windows reads them back: the version
// block in both languages, the manifest and the icon sizes.
std::string versionString(const std::vector<char>& block, const wchar_t* lang, const wchar_t* name) {
  // Builds a path such as \StringFileInfo\040904B0\ProductName, the form in which Windows
  // addresses one string of one language.
  std::wstring q = std::wstring(L"\\StringFileInfo\\") + lang + L"\\" + name;
  wchar_t* v = nullptr;
  UINT n = 0;
  // The placeholder matches none of the expected texts, so a missing string shows up in the
  // failure output by name. On success v points into the block; the conversion below copies the
  // text and drops one terminator if the length includes it.
  if (!VerQueryValueW(block.data(), q.c_str(), reinterpret_cast<void**>(&v), &n) || !v) return "<missing>";
  return base::win::Narrow(std::wstring_view(v, n && v[n - 1] == 0 ? n - 1 : n));
}

TEST(DesktopResources, VersionBlockManifestAndIconReadBack) {
  std::wstring exe = base::win::Widen(VELLUMAR_HOST_EXE);
  DWORD handle = 0, size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version block in " << VELLUMAR_HOST_EXE;
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
  // The block names join a language and a code page in hexadecimal: 0804 is Chinese, 0409 is
  // English, and 04B0 is 1200, Unicode.
  EXPECT_EQ(versionString(block, L"080404B0", L"ProductName"), "Vellumar 韦拉姆");
  EXPECT_EQ(versionString(block, L"040904B0", L"ProductName"), "Vellumar");
  EXPECT_NE(versionString(block, L"080404B0", L"FileDescription").find("桌面版"), std::string::npos);
  EXPECT_NE(versionString(block, L"040904B0", L"FileDescription").find("desktop"), std::string::npos);
  for (const wchar_t* lang : {L"080404B0", L"040904B0"}) {
    EXPECT_EQ(versionString(block, lang, L"FileVersion"), VELLUMAR_VERSION_TEXT);
    EXPECT_EQ(versionString(block, lang, L"ProductVersion"), VELLUMAR_VERSION_TEXT);
    EXPECT_EQ(versionString(block, lang, L"OriginalFilename"), "desktop_win32_host.exe");
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The date the programs report, as the four numbers Windows shows.
  const std::string v = VELLUMAR_VERSION_TEXT;
  // The text must be eight digits for the cuts below: four for the year, two for the month, two
  // for the day. Both sides are compared as numbers, so a month written "07" matches 7.
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), std::stoul(v.substr(0, 4)));
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), std::stoul(v.substr(4, 2)));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), std::stoul(v.substr(6, 2)));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

  // Maps the program as data: its resources can be read, but none of its code runs and its imports
  // are not loaded.
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(m, nullptr);
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(r, nullptr) << "no manifest";
  // A resource has no terminator, so the length has to come from SizeofResource.
  std::string manifest(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r));
  for (const char* want : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "PerMonitorV2",
                           ">UTF-8</activeCodePage>", "<longPathAware", "Microsoft.Windows.Common-Controls",
                           "version=\"6.0.0.0\""})
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  // One manifest only: the build's common one is not linked in as well.
  int manifests = 0;
  // The callback must convert to a plain function pointer and so cannot capture anything; the
  // counter travels through the LONG_PTR argument instead. Returning TRUE keeps the enumeration
  // going, so a second manifest would be counted.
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
  // The icon directory has a 6-byte header with the count in bytes 4 and 5, low byte first,
  // followed by entries of 14 bytes each.
  int count = dir[4] | (dir[5] << 8);
  std::vector<int> sizes;
  // The first byte of an entry is the width: entry 1 is read at 6 + 14 = 20. A byte cannot hold
  // 256, so the format stores 0 for that size.
  for (int i = 0; i < count; i++) sizes.push_back(dir[6 + 14 * i] ? dir[6 + 14 * i] : 256);
  // The order counts too: the icon must list its images from the smallest to the largest.
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
  FreeLibrary(m);
}

#endif

}  // namespace
}  // namespace vellumar::desktop
