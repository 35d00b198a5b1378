/*
 * Decides which library will create the WebView2 environment and turns each way that can fail into
 * text for the user. The lookup half reaches the registry and the file system through the
 * callables it is handed, so it builds on any platform; the half under _WIN32 supplies the real
 * ones and loads DLLs. FindEnvironmentFactory ties them together: it tries a loader DLL in the
 * program's folder, then LocateRuntime, whose outcome becomes either a loaded library or, through
 * failureOf, a WebViewFailure. CreateEnvironment then calls the entry point of the factory that
 * came out, and webViewFailureMessage words a failure in two languages. No state is kept between
 * calls; what is learned travels in the returned structs.
 */
#include "desktop/webview2_runtime.h"

#include <array>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/win/wide.h"
#endif

namespace vellumar::desktop {

namespace {

std::optional<std::array<unsigned, 4>> versionNumbers(std::string_view version) {
  auto parts = base::Split(std::string(version), ".");
  if (parts.size() != 4) return std::nullopt;
  std::array<unsigned, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const auto& p = parts[i];
    // Nine digits at most keeps each part below 1,000,000,000, which fits an unsigned, and lets
    // usableRuntimeVersion add four of them without wrapping: the largest sum is 3,999,999,996,
    // under 2^32.
    if (p.empty() || p.size() > 9) return std::nullopt;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end is checked too: "91beta" parses 91 but is refused.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return out;
}

// Joins with a backslash unless the left side already ends in either kind of separator. An empty
// left side gets none, so the result is then the bare right side, a relative path.
std::string joinWin(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += b;
  return out;
}

}  // namespace

bool usableRuntimeVersion(std::string_view version) {
  auto n = versionNumbers(version);
  return n && (*n)[0] + (*n)[1] + (*n)[2] + (*n)[3] != 0;
}

std::vector<RuntimeEntry> RegisteredRuntimes(const RegistryRead& read) {
  std::vector<RuntimeEntry> out;
  std::set<std::pair<bool, std::string>> seen;
  // This order becomes the priority in LocateRuntime, which takes the first entry whose files
  // exist. Changing it changes which install wins.
  for (auto hive : {RegistryHive::LocalMachine32, RegistryHive::LocalMachine64, RegistryHive::CurrentUser32,
                    RegistryHive::CurrentUser64}) {
    auto v = read(hive, kRuntimeClientKey, kRuntimeVersionValue);
    if (!v) continue;
    std::string version = base::TrimSpaceCopy(*v);
    bool machine = hive == RegistryHive::LocalMachine32 || hive == RegistryHive::LocalMachine64;
    // The order of the two tests matters little for the result, but an unusable version never
    // enters the set. The key includes the scope, so the same version per machine and per user
    // stays as two entries: their files lie under different roots.
    if (!usableRuntimeVersion(version) || !seen.insert({machine, version}).second) continue;
    out.push_back({version, machine});
  }
  return out;
}

RuntimeLookup LocateRuntime(const RegistryRead& read, const RuntimeFolders& folders, const FileProbe& probe) {
  using Outcome = RuntimeLookup::Outcome;
  RuntimeLookup r;
  if (!folders.fixed.empty()) {
    r.folder = folders.fixed;
    r.fixed = true;
    // A named fixed folder ends the lookup either way: without the library it is reported as such,
    // and the installed runtimes are not tried in its place.
    r.outcome = probe.isFile(joinWin(folders.fixed, kRuntimeLibrary)) ? Outcome::Found : Outcome::FixedFolderEmpty;
    return r;
  }
  std::optional<RuntimeLookup> missing;
  for (const auto& e : RegisteredRuntimes(read)) {
    const std::string& root = e.perMachine ? folders.perMachine : folders.perUser;
    // An empty root means the system folder could not be determined. Joining onto it would probe a
    // path relative to the working folder, so the entry is passed over and not reported as missing
    // either.
    if (root.empty()) continue;
    RuntimeLookup c;
    c.version = e.version;
    c.perMachine = e.perMachine;
    c.folder = joinWin(root, e.version);
    if (probe.isFile(joinWin(c.folder, kRuntimeLibrary))) {
      c.outcome = Outcome::Found;
      return c;
    }
    c.outcome = Outcome::RegisteredNoFiles;
    // The first install without files is remembered and the search goes on, since a later entry
    // may be intact: a broken per-machine record does not hide a working per-user one.
    if (!missing) missing = c;
  }
  // Comes before the folder scan, so a record without files is reported in preference to files
  // without a record.
  if (missing) return *missing;
  std::optional<std::array<unsigned, 4>> newest;
  for (bool machine : {true, false}) {
    const std::string& root = machine ? folders.perMachine : folders.perUser;
    if (root.empty()) continue;
    for (const auto& name : probe.subfolders(root)) {
      auto n = versionNumbers(name);
      // The strict order keeps the first of two equal versions, and per machine is scanned first.
      // Folder names that are not versions drop out here, before the file system is asked about
      // them.
      if (!n || !usableRuntimeVersion(name) || (newest && *n <= *newest)) continue;
      std::string folder = joinWin(root, name);
      // Tested before newest is updated, so a newer folder lacking the library cannot hide an
      // older one that has it.
      if (!probe.isFile(joinWin(folder, kRuntimeLibrary))) continue;
      newest = n;
      r = RuntimeLookup{Outcome::FilesNoRecord, name, folder, machine, false};
    }
  }
  // Still in its default state, NotInstalled, when the scan found nothing.
  return r;
}

// Translates a lookup outcome into the failure to show, copying version and folder so that the
// message can name them. Callers check for Found first; it shares a branch with NotInstalled so
// that the switch covers each enumerator.
WebViewFailure failureOf(const RuntimeLookup& lookup) {
  using Kind = WebViewFailure::Kind;
  using Outcome = RuntimeLookup::Outcome;
  WebViewFailure f;
  f.version = lookup.version;
  f.folder = lookup.folder;
  switch (lookup.outcome) {
    case Outcome::RegisteredNoFiles:
      f.kind = Kind::RegisteredNoFiles;
      f.detail = fmt::format("no {} in {}", kRuntimeLibrary, lookup.folder);
      break;
    case Outcome::FilesNoRecord:
      f.kind = Kind::FilesNoRecord;
      f.detail = fmt::format("no version under HKLM or HKCU\\{}", kRuntimeClientKey);
      break;
    case Outcome::FixedFolderEmpty:
      f.kind = Kind::FixedFolderEmpty;
      f.detail = fmt::format("no {} in {}", kRuntimeLibrary, lookup.folder);
      break;
    case Outcome::NotInstalled:
    case Outcome::Found:
      f.kind = Kind::NotInstalled;
      f.detail = "WebView2 Runtime not installed";
      break;
  }
  return f;
}

// Builds both texts from the same failure and joins them with the advice to use a browser. Which
// fields get used depends on the kind; an empty version just drops out of the sentence, whereas an
// empty folder would leave a gap in those that name one.
std::string webViewFailureMessage(const WebViewFailure& f, std::string_view url) {
  using Kind = WebViewFailure::Kind;
  // The version between blanks where the sentence names it, or nothing.
  std::string zhVer = f.version.empty() ? "" : " " + f.version + " ";
  // No blank after the version, because the English sentences carry their own; the Chinese ones do
  // not and need it on both sides.
  std::string enVer = f.version.empty() ? "" : " " + f.version;
  std::string zh, en;
  switch (f.kind) {
    case Kind::NotInstalled:
      zh = "未找到可用的 WebView2 运行时，窗口无法显示控制台。\n"
           "安装 Microsoft Edge WebView2 运行时后，重新启动本程序即可在窗口中使用。";
      en = "No usable WebView2 Runtime was found, so the window cannot show the console.\n"
           "Install the Microsoft Edge WebView2 Runtime, then start the program again to use the window.";
      break;
    case Kind::RegisteredNoFiles:
      zh = fmt::format("WebView2 运行时{}已登记为已安装，但其文件不在 {}，安装可能已损坏。\n"
                       "请在 Windows 设置的“应用”中修复“Microsoft Edge WebView2 Runtime”或重新安装它，然后重新启动本程序。",
                       zhVer, f.folder);
      en = fmt::format("The WebView2 Runtime{} is registered as installed, but its files are not in {}: the "
                       "installation may be damaged.\nRepair \"Microsoft Edge WebView2 Runtime\" under Apps in "
                       "Windows Settings, or install it again, then start the program again.",
                       enVer, f.folder);
      break;
    case Kind::FilesNoRecord:
      // The Chinese sentence names the folder first and the English one the version, so the
      // arguments of the two calls are in different orders. The same holds for the variable and
      // the folder in FixedFolderEmpty.
      zh = fmt::format("在 {} 找到了 WebView2 运行时{}的文件，但 Windows 中没有它的安装记录（可能是卸载未完成），因此不会使用它。\n"
                       "请重新安装 Microsoft Edge WebView2 运行时，然后重新启动本程序。",
                       f.folder, zhVer);
      en = fmt::format("Files of the WebView2 Runtime{} were found in {}, but Windows has no record of installing "
                       "them (an uninstall may not have finished), so they are not used.\nInstall the Microsoft "
                       "Edge WebView2 Runtime again, then start the program again.",
                       enVer, f.folder);
      break;
    case Kind::FixedFolderEmpty:
      zh = fmt::format("环境变量 {} 指定的文件夹 {} 中没有 WebView2 运行时。\n"
                       "请让它指向固定版本运行时的文件夹，或删除该变量以使用已安装的运行时。",
                       kBrowserFolderEnv, f.folder);
      en = fmt::format("The folder {} that {} names holds no WebView2 Runtime.\nPoint the variable at the folder "
                       "of a fixed-version runtime, or remove it to use the installed runtime.",
                       f.folder, kBrowserFolderEnv);
      break;
    case Kind::LibraryUnusable:
      // For this kind the folder field holds the full path of the DLL, set so by
      // FindEnvironmentFactory.
      zh = fmt::format("WebView2 运行时{}的组件 {} 无法加载。\n"
                       "请修复或重新安装 Microsoft Edge WebView2 运行时，然后重新启动本程序。",
                       zhVer, f.folder);
      en = fmt::format("The WebView2 Runtime{} component {} could not be loaded.\nRepair or reinstall the "
                       "Microsoft Edge WebView2 Runtime, then start the program again.",
                       enVer, f.folder);
      break;
    case Kind::EnvironmentFailed:
      zh = fmt::format("WebView2 运行时{}无法启动网页视图。\n"
                       "请关闭使用同一数据文件夹的其他程序实例后重试；若问题依旧，请修复或重新安装 Microsoft Edge WebView2 运行时。",
                       zhVer);
      en = fmt::format("The WebView2 Runtime{} could not start the web view.\nClose other instances of the program "
                       "that use the same data folder and try again; if it persists, repair or reinstall the "
                       "Microsoft Edge WebView2 Runtime.",
                       enVer);
      break;
    case Kind::ControllerFailed:
      zh = fmt::format("WebView2 运行时{}已启动，但无法在窗口中创建网页视图。\n"
                       "请重新启动本程序；若问题依旧，请修复或重新安装 Microsoft Edge WebView2 运行时，并更新显卡驱动。",
                       zhVer);
      en = fmt::format("The WebView2 Runtime{} started, but could not make the web view in the window.\nStart the "
                       "program again; if it persists, repair or reinstall the Microsoft Edge WebView2 Runtime and "
                       "update the graphics driver.",
                       enVer);
      break;
    case Kind::ProcessFailed:
      zh = fmt::format("WebView2 运行时{}的浏览器进程多次意外退出，窗口无法继续显示控制台。\n"
                       "请重新启动本程序；若问题依旧，请修复或重新安装 Microsoft Edge WebView2 运行时。",
                       zhVer);
      en = fmt::format("The browser process of the WebView2 Runtime{} ended unexpectedly several times, so the "
                       "window cannot go on showing the console.\nStart the program again; if it persists, repair "
                       "or reinstall the Microsoft Edge WebView2 Runtime.",
                       enVer);
      break;
    case Kind::NoAnswer:
      zh = fmt::format("WebView2 运行时{}没有响应：网页视图迟迟没有启动，窗口无法显示控制台。\n"
                       "请重新启动本程序；若问题依旧，请重新启动电脑，或修复或重新安装 Microsoft Edge WebView2 运行时。",
                       zhVer);
      en = fmt::format("The WebView2 Runtime{} does not answer: the web view never started, so the window cannot "
                       "show the console.\nStart the program again; if it persists, restart the computer, or repair "
                       "or reinstall the Microsoft Edge WebView2 Runtime.",
                       enVer);
      break;
  }
  // The two texts go in as arguments and not as part of the format string, so braces in a folder
  // name are printed as they are. The address is used twice, by its index.
  std::string out = fmt::format(
      "{0}\n请在浏览器中打开 {2} 使用控制台；关闭本提示后程序将退出。\n\n"
      "{1}\nOpen {2} in a browser to use the console; the program ends when you close this message.",
      zh, en, url);
  if (!f.detail.empty()) out += fmt::format("\n\n({})", f.detail);
  return out;
}

std::string describeHRESULT(long hr) {
  // A failing HRESULT is negative as a signed long, for example -2147024891 for 0x80070005. The
  // unsigned value is what the case labels match and what prints as eight hex digits.
  auto code = static_cast<uint32_t>(hr);
  std::string_view meaning;
  switch (code) {
    case 0x80070005: meaning = "access denied: the web view's data folder cannot be used"; break;
    case 0x80070002: meaning = "file not found: a program of the runtime is missing"; break;
    case 0x8007007E: meaning = "module not found: a library of the runtime is missing"; break;
    case 0x8007139F: meaning = "invalid state: a web view with other settings uses the same data folder"; break;
    case 0x80070490: meaning = "element not found: no runtime was found"; break;
    case 0x80004005: meaning = "unspecified failure"; break;
    case 0x80004002: meaning = "no such interface: the runtime is older than the program needs"; break;
    default: break;
  }
  if (meaning.empty()) return fmt::format("HRESULT 0x{:08X}", code);
  return fmt::format("HRESULT 0x{:08X}, {}", code, meaning);
}

#ifdef _WIN32

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of a pointer to the pointer. IGNORE_INSERTS is needed because no
  // arguments are passed for messages that contain placeholders such as %1.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Copied and converted before the buffer is freed. The trim removes the line break that system
  // messages end with, which would otherwise split "text (error N)".
  std::string text = n && buf ? base::TrimSpaceCopy(base::win::Narrow(std::wstring_view(buf, n))) : "";
  if (buf) LocalFree(buf);
  return text.empty() ? fmt::format("error {}", code) : fmt::format("{} (error {})", text, code);
}

// Returns a stateless reader. A missing key, a missing value, a value of another type than REG_SZ
// and any other error all come back as nullopt.
RegistryRead SystemRegistry() {
  return [](RegistryHive hive, std::string_view key, std::string_view value) -> std::optional<std::string> {
    bool machine = hive == RegistryHive::LocalMachine32 || hive == RegistryHive::LocalMachine64;
    bool view32 = hive == RegistryHive::LocalMachine32 || hive == RegistryHive::CurrentUser32;
    HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    // A 64-bit process reaches the 32-bit view (where the 32-bit installer
    // writes its per-machine key) only by asking for it.
    DWORD flags = RRF_RT_REG_SZ | (view32 ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY);
    std::wstring k = base::win::Widen(key), v = base::win::Widen(value);
    DWORD bytes = 0;
    // The first call has no buffer and only asks for the size in bytes, terminator included.
    if (RegGetValueW(root, k.c_str(), v.c_str(), flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    // One character more than reported, and bytes is then set to the real capacity. If 28 bytes
    // are reported for "120.0.2210.91", the buffer has 15 characters and 30 bytes are offered. A
    // value that outgrows this between the two calls makes the second one fail, which reads as
    // missing.
    std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(out.size() * sizeof(wchar_t));
    if (RegGetValueW(root, k.c_str(), v.c_str(), flags, nullptr, out.data(), &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // Cuts at the first terminator, so neither it nor the spare character ends up in the version
    // text.
    out.resize(wcsnlen(out.c_str(), out.size()));
    return base::win::Narrow(out);
  };
}

namespace {
// The folder's path in UTF-8, or empty when the system cannot give it; callers test for that.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = base::win::Narrow(p);
  // The buffer has to be freed whether or not the call succeeded, and a null pointer is accepted.
  CoTaskMemFree(p);
  return out;
}
}  // namespace

RuntimeFolders SystemRuntimeFolders() {
  RuntimeFolders f;
  constexpr std::string_view kApplication = "Microsoft\\EdgeWebView\\Application";
  // Joined only onto a known folder. Otherwise the root stays empty, which LocateRuntime skips,
  // instead of becoming a relative path.
  if (auto pf = knownFolder(FOLDERID_ProgramFilesX86); !pf.empty()) f.perMachine = joinWin(pf, kApplication);
  if (auto la = knownFolder(FOLDERID_LocalAppData); !la.empty()) f.perUser = joinWin(la, kApplication);
  // A variable that is unset, empty or just blanks leaves fixed empty, and so the installed
  // runtimes are searched.
  f.fixed = base::TrimSpaceCopy(base::Getenv(kBrowserFolderEnv).value_or(""));
  return f;
}

FileProbe SystemFileProbe() {
  FileProbe p;
  p.isFile = [](const std::string& path) { return base::FileExists(path) && !base::IsDir(path); };
  p.subfolders = [](const std::string& path) {
    std::vector<std::string> out;
    // A folder that cannot be listed counts as one without subfolders, so a missing install root
    // is no error.
    if (auto entries = base::ListDir(path); entries.ok())
      for (const auto& e : *entries)
        if (e.dir) out.push_back(e.name);
    return out;
  };
  return p;
}

// Asks for the path of the running executable with a growing buffer, then cuts off the file name.
base::Result<std::string> ApplicationDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::Errorf("program path: {}", WindowsErrorText(GetLastError()));
    // A path that does not fit is truncated and the returned length equals the buffer size, so
    // only a smaller value means the whole path arrived.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    // The buffer doubles from 260 characters up to 33280, the first size past this bound; if even
    // that is full, the loop ends with an error.
    if (path.size() >= 32768) return base::Error::New("program path: too long");
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return base::Error::New("program path: no folder");
  return base::win::Narrow(std::wstring_view(path).substr(0, slash));
}

namespace {
// A DLL by its full path, with its own dependencies from its folder and
// System32 only.
base::Result<EnvironmentFactory> loadFactory(const std::string& path, std::string_view entry) {
  std::wstring w = base::win::FilePath(path);
  // These search flags replace the default DLL search order, and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
  // requires a full path.
  HMODULE m = LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return base::Errorf("load {}: {}", path, WindowsErrorText(GetLastError()));
  // GetProcAddress needs a terminated string, which a string_view does not promise; the temporary
  // lives until the call returns.
  FARPROC fn = GetProcAddress(m, std::string(entry).c_str());
  if (!fn) {
    // Without the entry point the library is of no use, so its reference is given back. On success
    // the reference is kept and the handle passes into the factory, since entry points into that
    // module.
    FreeLibrary(m);
    return base::Errorf("{} has no {}", path, entry);
  }
  EnvironmentFactory f;
  f.module = reinterpret_cast<void*>(m);
  f.entry = reinterpret_cast<void*>(fn);
  f.path = path;
  return f;
}
}  // namespace

base::Result<EnvironmentFactory> LoadWebView2Loader(const std::string& dir) {
  std::string path = dir;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  path = joinWin(path, kLoaderDll);
  // Only a full path in dir: a bare name would let LoadLibrary look in
  // other folders when dir has none.
  if (!base::FileExists(path) || base::IsDir(path)) return base::Errorf("{} not found in {}", kLoaderDll, dir);
  return loadFactory(path, kLoaderEntryPoint);
}

base::Result<EnvironmentFactory> LoadRuntimeLibrary(const RuntimeLookup& found) {
  auto f = loadFactory(joinWin(found.folder, kRuntimeLibrary), kRuntimeEntryPoint);
  if (!f.ok()) return f.error();
  // Tells CreateEnvironment which signature entry has, so it must be set for this library and stay
  // false for the loader's.
  f->runtimeOwn = true;
  f->fixed = found.fixed;
  f->version = found.version;
  return f;
}

// Exactly one of two results matters: when factory is set, failure keeps its default kind,
// NotInstalled, and means nothing. Callers therefore test factory first.
FactoryOrFailure FindEnvironmentFactory(const std::string& programDir, const RegistryRead& read,
                                        const RuntimeFolders& folders, const FileProbe& probe) {
  FactoryOrFailure out;
  // Having no loader DLL is an ordinary case and passes silently to the lookup; one that is there
  // but fails to load is logged below before the lookup takes over.
  if (probe.isFile(joinWin(programDir, kLoaderDll))) {
    auto loader = LoadWebView2Loader(programDir);
    if (loader.ok()) {
      out.factory = *loader;
      return out;
    }
    base::Logf("web view: {}; the installed runtime is used instead", loader.error().message());
  }
  RuntimeLookup found = LocateRuntime(read, folders, probe);
  if (found.outcome != RuntimeLookup::Outcome::Found) {
    out.failure = failureOf(found);
    return out;
  }
  base::Logf("web view: runtime {} in {}", found.version.empty() ? "(fixed version)" : found.version, found.folder);
  auto lib = LoadRuntimeLibrary(found);
  if (!lib.ok()) {
    // A library that was found but does not load ends the search; other registered installs are
    // not tried. The DLL's path goes into the folder field, where the message expects it.
    out.failure = WebViewFailure{WebViewFailure::Kind::LibraryUnusable, found.version,
                                 joinWin(found.folder, kRuntimeLibrary), lib.error().message()};
    return out;
  }
  out.factory = *lib;
  return out;
}

// Calls the entry point through the signature that runtimeOwn selects. The two differ in number
// and meaning of arguments, so the flag must match the library that entry came from. The result
// tells whether the request was accepted; the environment itself goes to the handler.
long CreateEnvironment(const EnvironmentFactory& f, const std::wstring& userDataDir, void* handler) {
  // An empty folder is passed as null, which asks for the default data folder. Otherwise the
  // pointer borrows from userDataDir for the length of the call.
  const wchar_t* data = userDataDir.empty() ? nullptr : userDataDir.c_str();
  if (f.runtimeOwn) {
    // As the loader calls it: whether to join a browser process already
    // running on the same data folder (yes), the kind of runtime (0 an
    // installed one, 1 a fixed-version folder), the data folder, the
    // options (none) and the completion handler.
    using Fn = HRESULT(STDAPICALLTYPE*)(BOOL, int, PCWSTR, void*, void*);
    return reinterpret_cast<Fn>(f.entry)(TRUE, f.fixed ? 1 : 0, data, nullptr, handler);
  }
  using Fn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, void*, void*);
  // The loader's first argument is the browser folder; null leaves the choice of runtime to the
  // loader, so neither a version nor a folder from LocateRuntime plays a part here.
  return reinterpret_cast<Fn>(f.entry)(nullptr, data, nullptr, handler);
}

#endif

}  // namespace vellumar::desktop
