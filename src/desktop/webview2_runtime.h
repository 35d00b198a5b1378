// Finding the WebView2 runtime Windows has installed, and the library that
// creates its environment, before any web view is made: a machine without
// them, or with a damaged install, gets a message that says which, instead
// of a crash. Written from the runtime's documented behaviour: its installer
// records each install's version under EdgeUpdate's client key of the
// runtime (per machine in the 32-bit registry view, per user under the
// user's own key), the files live in a folder named after that version, and
// the runtime's own library in it creates the environment, which is what
// the loader DLL an SDK ships does on the program's behalf.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vellumar::desktop {

// Where the runtime's installer records its version: the per-machine
// install in the 32-bit view (WOW6432Node on 64-bit Windows, where the
// installer writes it) and the 64-bit one, and the per-user install in the
// user's key, read in both views.
enum class RegistryHive { LocalMachine32, LocalMachine64, CurrentUser32, CurrentUser64 };

// Reads one text value; nullopt when the key or the value is missing.
using RegistryRead =
    std::function<std::optional<std::string>(RegistryHive hive, std::string_view key, std::string_view value)>;

// The runtime's client key under EdgeUpdate, and its version value.
inline constexpr std::string_view kRuntimeClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kRuntimeVersionValue = "pv";

// Inside a version folder, the runtime's own library for a 64-bit program,
// and the function of it that creates the environment.
inline constexpr std::string_view kRuntimeLibrary = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
inline constexpr std::string_view kRuntimeEntryPoint = "CreateWebViewEnvironmentWithOptionsInternal";
// The documented variable naming a fixed-version runtime's folder, which
// then stands in for the installed one.
inline constexpr std::string_view kBrowserFolderEnv = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// A version text the installer writes: four dot-separated decimal numbers,
// not all zero ("0.0.0.0" is what an uninstall leaves).
bool usableRuntimeVersion(std::string_view version);

// The registered installs with a usable version, in the order the lookup
// takes them: per machine (32-bit view, then 64-bit), then per user; a
// version seen twice in one scope is listed once.
struct RuntimeEntry {
  std::string version;  // "120.0.2210.91"
  bool perMachine = false;
};
std::vector<RuntimeEntry> RegisteredRuntimes(const RegistryRead& read);

// The folders the runtime installs into (Microsoft\EdgeWebView\Application
// under Program Files (x86) and under the user's local application data),
// and what the lookup asks of the file system.
struct RuntimeFolders {
  std::string perMachine;
  std::string perUser;
  std::string fixed;  // kBrowserFolderEnv's value; empty when unset
};
struct FileProbe {
  std::function<bool(const std::string& path)> isFile;
  // The names of the folders directly inside path (none when it is missing).
  std::function<std::vector<std::string>(const std::string& path)> subfolders;
};

// What the lookup found.
struct RuntimeLookup {
  enum class Outcome {
    Found,               // version and folder name a runtime with its library
    NotInstalled,        // no record and no files
    RegisteredNoFiles,   // a record whose version folder lacks the library
    FilesNoRecord,       // a version folder with the library, but no record
    FixedFolderEmpty,    // kBrowserFolderEnv names a folder without the library
  };
  Outcome outcome = Outcome::NotInstalled;
  std::string version;  // of the install found or named (empty for a fixed folder)
  std::string folder;   // its version folder (or the fixed folder)
  bool perMachine = false;
  bool fixed = false;  // a fixed-version runtime named by kBrowserFolderEnv
};

// The fixed folder when one is named; else the first registered install
// whose folder holds the library. Otherwise the first registered install
// (its files are missing), else the newest unregistered version folder
// holding the library, else nothing. Files without a record are not used:
// they are what an unfinished uninstall leaves, and the runtime's own
// loader would not take them either.
RuntimeLookup LocateRuntime(const RegistryRead& read, const RuntimeFolders& folders, const FileProbe& probe);

// Why the window has no web view, for the message.
struct WebViewFailure {
  enum class Kind {
    NotInstalled,
    RegisteredNoFiles,
    FilesNoRecord,
    FixedFolderEmpty,
    LibraryUnusable,  // the runtime's library (or the loader) did not load or lacks its entry point
    EnvironmentFailed,  // creating the environment failed
    ControllerFailed,   // the environment could not make the view in the window
    ProcessFailed,      // the runtime's browser process kept ending
    NoAnswer,           // the environment or the view was asked for and never came
  };
  Kind kind = Kind::NotInstalled;
  std::string version;  // the runtime's version, when known
  std::string folder;   // the folder or file concerned, when there is one
  std::string detail;   // the system's words (error text, HRESULT and its meaning)
};

// The failure a lookup outcome other than Found stands for.
WebViewFailure failureOf(const RuntimeLookup& lookup);

// What the user reads when the window has no web view: what happened and
// what mends it, in Chinese, then English, with the console's address to
// open in a browser meanwhile and the system's words at the end.
std::string webViewFailureMessage(const WebViewFailure& f, std::string_view url);

// "HRESULT 0x80070005 (access denied: ...)": the code, and for the codes a
// user can act on what they mean here.
std::string describeHRESULT(long hr);

#ifdef _WIN32
// The system's text for a Windows error code, with the code:
// "Access is denied. (error 5)"; "error N" when the system has none.
std::string WindowsErrorText(unsigned long code);

// The machine's registry.
RegistryRead SystemRegistry();
// The machine's runtime folders (and kBrowserFolderEnv) and file system.
RuntimeFolders SystemRuntimeFolders();
FileProbe SystemFileProbe();

// The folder of the running program (UTF-8, no trailing separator).
base::Result<std::string> ApplicationDirectory();

// A library that creates the environment: the loader DLL beside the
// program, or the runtime's own. Both stay loaded for the process's life.
struct EnvironmentFactory {
  void* module = nullptr;  // HMODULE
  void* entry = nullptr;   // the creating function
  bool runtimeOwn = false;  // entry is kRuntimeEntryPoint, else the loader's
  bool fixed = false;       // a fixed-version runtime (runtimeOwn only)
  std::string path;         // the DLL
  std::string version;      // the runtime's version (runtimeOwn only)
};

// The loader DLL, taken from dir alone: never from the working folder, PATH
// or the system folders, where anyone could put a DLL of that name. Its own
// dependencies come from dir and System32.
inline constexpr std::string_view kLoaderDll = "WebView2Loader.dll";
inline constexpr std::string_view kLoaderEntryPoint = "CreateCoreWebView2EnvironmentWithOptions";
base::Result<EnvironmentFactory> LoadWebView2Loader(const std::string& dir);

// The runtime's own library in the folder the lookup found; its
// dependencies come from that folder and System32. A failure is
// LibraryUnusable, naming the library and the system's reason.
base::Result<EnvironmentFactory> LoadRuntimeLibrary(const RuntimeLookup& found);

// Whatever creates the environment here: the loader beside the program when
// there is one that loads (one that does not is logged and passed over),
// else the runtime the lookup finds. The failure says why neither serves.
struct FactoryOrFailure {
  std::optional<EnvironmentFactory> factory;
  WebViewFailure failure;
};
FactoryOrFailure FindEnvironmentFactory(const std::string& programDir, const RegistryRead& read,
                                        const RuntimeFolders& folders, const FileProbe& probe);

// Asks the factory for an environment; the handler (a COM object of the
// environment-completed kind) is called later on this thread's message loop.
// The HRESULT of the call itself.
long CreateEnvironment(const EnvironmentFactory& f, const std::wstring& userDataDir, void* handler);
#endif

}  // namespace vellumar::desktop
