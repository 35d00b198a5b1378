#include "desktop/win32_shell.h"

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/win/wide.h"
#include "desktop/webview2.h"
#include "desktop/webview2_runtime.h"
#include "desktop/window_policy.h"

namespace vellumar::desktop {

namespace {

constexpr wchar_t kClassName[] = L"VellumarDesktopWindow";
// Posted when the web view cannot start, so the message box opens from the
// window's own loop rather than inside a runtime callback; and when one of
// the runtime's processes has failed.
constexpr UINT kMsgWebViewFailed = WM_APP + 1;
constexpr UINT kMsgProcessFailed = WM_APP + 2;
// The timer that bounds the web view's start.
constexpr UINT_PTR kTimerWebViewStart = 1;
// What Windows shows for the program while a logoff, shutdown or restart
// waits for the engine to stop.
constexpr wchar_t kStoppingReason[] = L"正在停止 Vellumar 引擎并保存数据… / Stopping the Vellumar engine and saving its data…";
// The about entry of the window menu (system commands keep the low four
// bits clear).
constexpr UINT kCmdAbout = 0x0010;
constexpr wchar_t kAboutText[] = L"跨平台 iOS 证书、描述文件、应用上传与审核发布工作台";
// Where the title bar's dark mode is asked for (Windows 10 20H1 and later).
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr int kMoveFocusProgrammatic = 0;

// One of our completion or event handlers: a COM object around a function,
// freed when the runtime and we have both let go of it.
template <class I, class... A>
class Callback final : public I {
 public:
  template <class F>
  Callback(const IID& iid, F&& fn) : iid_(iid), fn_(std::forward<F>(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_(a...); }

 private:
  std::atomic<ULONG> refs_{1};
  IID iid_;
  std::function<HRESULT(A...)> fn_;
};

// Hands a handler to a runtime call that keeps its own reference.
template <class H, class Call>
HRESULT withHandler(H* h, Call&& call) {
  HRESULT hr = call(h);
  h->Release();
  return hr;
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::string takeString(LPWSTR s) {
  if (!s) return {};
  std::string out = base::win::Narrow(s);
  CoTaskMemFree(s);
  return out;
}

// The address an event is about ("" when the runtime gives none).
template <class Args>
std::string uriOf(Args* args) {
  LPWSTR raw = nullptr;
  return SUCCEEDED(args->get_Uri(&raw)) ? takeString(raw) : std::string();
}


// Apps follow the system's app theme; a machine that says nothing is light.
bool systemThemeDark() {
  DWORD light = 1, size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}

int scale(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), 96); }

// The per-monitor scale calls came with Windows 10 1607 (and 1703 for the
// awareness context); the program looks them up when it starts, so an older
// Windows 10 still opens the window, at the system's scale.
struct DpiCalls {
  using SetAwarenessFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  using ForWindowFn = UINT(WINAPI*)(HWND);
  using ForSystemFn = UINT(WINAPI*)();
  SetAwarenessFn setAwareness = nullptr;
  ForWindowFn forWindow = nullptr;
  ForSystemFn forSystem = nullptr;

  static const DpiCalls& get() {
    static const DpiCalls calls = [] {
      DpiCalls c;
      if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
        c.setAwareness = reinterpret_cast<SetAwarenessFn>(
            reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")));
        c.forWindow = reinterpret_cast<ForWindowFn>(reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")));
        c.forSystem = reinterpret_cast<ForSystemFn>(reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForSystem")));
      }
      return c;
    }();
    return calls;
  }
};

// The system's scale when the window's own is not known.
UINT systemDpi() {
  if (auto f = DpiCalls::get().forSystem)
    if (UINT dpi = f()) return dpi;
  UINT dpi = 96;
  if (HDC dc = GetDC(nullptr)) {
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
    ReleaseDC(nullptr, dc);
  }
  return dpi ? dpi : 96;
}

UINT windowDpi(HWND hwnd) {
  if (auto f = DpiCalls::get().forWindow)
    if (UINT dpi = f(hwnd)) return dpi;
  return systemDpi();
}

void openExternally(const std::string& uri) {
  if (!openableExternally(uri)) return;
  std::wstring w = base::win::Widen(uri);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) base::Logf("open {}: failed ({})", uri, static_cast<int64_t>(rc));
}

// How often the runtime's browser process may end before the window gives
// up on it (each time the web view is made again): more than three ends
// within ten minutes of one another.
constexpr int kBrowserRestarts = 3;
constexpr auto kBrowserRestartPeriod = std::chrono::minutes(10);

struct Shell {
  const WindowSettings* s = nullptr;
  const ShellCalls* calls = nullptr;
  HWND hwnd = nullptr;
  std::string origin;  // "http://127.0.0.1:8480"
  bool dark = false;
  HBRUSH canvas = nullptr;
  std::optional<EnvironmentFactory> factory;
  wv2::ICoreWebView2Environment* env = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  base::Error failure;
  WebViewFailure why;  // why the web view did not start, for the message
  RestartBudget restarts{kBrowserRestarts, kBrowserRestartPeriod};
  bool stopped = false;
  base::Error stopErr;  // the shutdown call's

  void fail(WebViewFailure f) {
    if (failure) return;
    failure = base::Error::Wrap(fmt::format("web view: {}", f.detail), ErrNoWebView);
    why = std::move(f);
    if (hwnd) {
      KillTimer(hwnd, kTimerWebViewStart);
      PostMessageW(hwnd, kMsgWebViewFailed, 0, 0);
    }
  }
  // Whether a runtime callback still has a window to work for.
  bool waiting() const { return hwnd && !failure; }

  // The program's stop (the engine's), once, whichever road comes first:
  // the window closing, or the session ending.
  void stop() {
    if (stopped) return;
    stopped = true;
    if (calls && calls->shutdown) stopErr = calls->shutdown();
  }
  // A failure of the runtime the factory stands for.
  void failed(WebViewFailure::Kind kind, std::string detail) {
    fail(WebViewFailure{kind, factory ? factory->version : "", factory ? factory->path : "", std::move(detail)});
  }

  void fitWebView() {
    if (!controller || !hwnd) return;
    RECT r{};
    GetClientRect(hwnd, &r);
    controller->put_Bounds(r);
  }

  // Lets go of the web view (the runtime's browser process has ended).
  void dropWebView() {
    if (controller) controller->Close();
    release(view);
    release(controller);
    release(env);
  }

  void startWebView();
  void onController(wv2::ICoreWebView2Controller* c);
  void onProcessFailed(wv2::ProcessFailedKind kind);
};

void Shell::startWebView() {
  if (!factory) {
    auto dir = ApplicationDirectory();
    if (!dir.ok()) return fail(WebViewFailure{WebViewFailure::Kind::NotInstalled, "", "", dir.error().message()});
    auto found = FindEnvironmentFactory(*dir, SystemRegistry(), SystemRuntimeFolders(), SystemFileProbe());
    if (!found.factory) return fail(found.failure);
    factory = found.factory;
    base::Logf("web view: environment from {}", factory->path);
  }

  std::wstring userData = base::win::Widen(s->userDataDir);  // made before the window
  // The runtime answers on this thread's loop; one that never does would
  // leave an empty window for good.
  if (hwnd && s->webViewBound.count() > 0)
    SetTimer(hwnd, kTimerWebViewStart, static_cast<UINT>(std::min<int64_t>(s->webViewBound.count(), USER_TIMER_MAXIMUM)),
             nullptr);
  auto* h = new Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                         wv2::ICoreWebView2Environment*>(
      wv2::kIidEnvironmentCompleted, [this](HRESULT hr, wv2::ICoreWebView2Environment* e) -> HRESULT {
        if (FAILED(hr) || !e) {
          failed(WebViewFailure::Kind::EnvironmentFailed,
                 fmt::format("environment: {}", describeHRESULT(FAILED(hr) ? hr : E_POINTER)));
          return S_OK;
        }
        if (!waiting()) return S_OK;  // the window closed or gave up meanwhile
        env = e;
        env->AddRef();
        auto* ch = new Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                wv2::ICoreWebView2Controller*>(
            wv2::kIidControllerCompleted, [this](HRESULT hr2, wv2::ICoreWebView2Controller* c) -> HRESULT {
              if (FAILED(hr2) || !c) {
                failed(WebViewFailure::Kind::ControllerFailed,
                       fmt::format("controller: {}", describeHRESULT(FAILED(hr2) ? hr2 : E_POINTER)));
                return S_OK;
              }
              onController(c);
              return S_OK;
            });
        HRESULT made = withHandler(ch, [&](auto* p) { return env->CreateCoreWebView2Controller(hwnd, p); });
        if (FAILED(made))
          failed(WebViewFailure::Kind::ControllerFailed, fmt::format("controller: {}", describeHRESULT(made)));
        return S_OK;
      });
  HRESULT hr = withHandler(h, [&](auto* p) { return CreateEnvironment(*factory, userData, p); });
  if (FAILED(hr)) failed(WebViewFailure::Kind::EnvironmentFailed, fmt::format("environment: {}", describeHRESULT(hr)));
}

void Shell::onProcessFailed(wv2::ProcessFailedKind kind) {
  switch (kind) {
    case wv2::kBrowserProcessExited:
      // The view and its controller end with that process: the web view is
      // made again, unless it keeps ending.
      dropWebView();
      if (!restarts.allow(std::chrono::steady_clock::now()))
        return failed(WebViewFailure::Kind::ProcessFailed,
                      fmt::format("the browser process ended {} times within {} minutes", restarts.recent(),
                                  std::chrono::duration_cast<std::chrono::minutes>(kBrowserRestartPeriod).count()));
      base::Logf("web view: the browser process ended; making the web view again ({} of {} within {} minutes)",
                 restarts.recent(), kBrowserRestarts,
                 std::chrono::duration_cast<std::chrono::minutes>(kBrowserRestartPeriod).count());
      startWebView();
      return;
    case wv2::kRenderProcessExited:
    case wv2::kFrameRenderProcessExited:
    case wv2::kRenderProcessUnresponsive:
      // The page's own process: the console reloads, its state is the engine's.
      base::Logf("web view: the page's process {}; reloading the console",
                 kind == wv2::kRenderProcessUnresponsive ? "stopped answering" : "ended");
      if (view) view->Reload();
      return;
    default:
      // Helper processes (GPU, utility) the runtime starts again itself.
      base::Logf("web view: a helper process of the runtime ended (kind {})", static_cast<int>(kind));
      return;
  }
}

void Shell::onController(wv2::ICoreWebView2Controller* c) {
  if (!waiting()) {
    c->Close();  // the window closed, or gave up on the runtime, before the web view arrived
    return;
  }
  KillTimer(hwnd, kTimerWebViewStart);
  controller = c;
  controller->AddRef();
  wv2::ICoreWebView2Controller2* c2 = nullptr;
  if (SUCCEEDED(controller->QueryInterface(wv2::kIidController2, reinterpret_cast<void**>(&c2))) && c2) {
    wv2::Color bg = dark ? wv2::Color{s->bg[3], s->bg[0], s->bg[1], s->bg[2]} : wv2::Color{255, 255, 255, 255};
    c2->put_DefaultBackgroundColor(bg);
    c2->Release();
  }
  fitWebView();
  if (FAILED(controller->get_CoreWebView2(&view)) || !view)
    return failed(WebViewFailure::Kind::ControllerFailed, "no web view in the controller");

  wv2::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(s->inspector ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->Release();
  }

  wv2::EventToken token{};
  // The window shows the console alone; links elsewhere open in the browser.
  withHandler(
      new Callback<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
                   wv2::ICoreWebView2NavigationStartingEventArgs*>(
          wv2::kIidNavigationStarting,
          [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            std::string uri = uriOf(args);
            if (staysInWindow(origin, uri)) return S_OK;
            args->put_Cancel(TRUE);
            BOOL user = FALSE;
            args->get_IsUserInitiated(&user);
            if (user) openExternally(uri);
            return S_OK;
          }),
      [&](auto* h) { return view->add_NavigationStarting(h, &token); });
  // No second window: what the console opens in one (website, agreements)
  // goes to the system browser.
  withHandler(
      new Callback<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*,
                   wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
          wv2::kIidNewWindowRequested,
          [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            args->put_Handled(TRUE);
            openExternally(uriOf(args));
            return S_OK;
          }),
      [&](auto* h) { return view->add_NewWindowRequested(h, &token); });
  // The console's paste buttons read the clipboard; the console is our own page.
  withHandler(
      new Callback<wv2::ICoreWebView2PermissionRequestedEventHandler, wv2::ICoreWebView2*,
                   wv2::ICoreWebView2PermissionRequestedEventArgs*>(
          wv2::kIidPermissionRequested,
          [this](wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            wv2::PermissionKind kind = wv2::kPermissionUnknown;
            if (SUCCEEDED(args->get_PermissionKind(&kind)) && kind == wv2::kPermissionClipboardRead &&
                staysInWindow(origin, uriOf(args)))
              args->put_State(wv2::kPermissionAllow);
            return S_OK;
          }),
      [&](auto* h) { return view->add_PermissionRequested(h, &token); });

  withHandler(new Callback<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                           wv2::ICoreWebView2ProcessFailedEventArgs*>(
                  wv2::kIidProcessFailed,
                  [this](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                    wv2::ProcessFailedKind kind = wv2::kUnknownProcessExited;
                    if (args) args->get_ProcessFailedKind(&kind);
                    // Out of the runtime's callback: the view is let go of there.
                    if (hwnd) PostMessageW(hwnd, kMsgProcessFailed, static_cast<WPARAM>(kind), 0);
                    return S_OK;
                  }),
              [&](auto* h) { return view->add_ProcessFailed(h, &token); });

  std::wstring url = base::win::Widen(s->url);
  if (HRESULT hr = view->Navigate(url.c_str()); FAILED(hr))
    base::Logf("web view: open {}: {}", s->url, describeHRESULT(hr));
  if (s->inspector) view->OpenDevToolsWindow();
  if (GetFocus() == hwnd) controller->MoveFocus(kMoveFocusProgrammatic);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* sh = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_SIZE:
      if (sh) sh->fitWebView();
      return 0;
    case WM_SETFOCUS:
      // Keys go to the console as soon as the window is active, not only
      // after a click into it.
      if (sh && sh->controller) sh->controller->MoveFocus(kMoveFocusProgrammatic);
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (sh && sh->controller) sh->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_GETMINMAXINFO:
      if (sh && sh->s) {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        UINT dpi = windowDpi(hwnd);
        mm->ptMinTrackSize.x = scale(sh->s->minWidth, dpi);
        mm->ptMinTrackSize.y = scale(sh->s->minHeight, dpi);
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      // The system suggests where the window goes at the new scale.
      auto* r = reinterpret_cast<RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (sh && lp && lstrcmpiW(reinterpret_cast<LPCWSTR>(lp), L"ImmersiveColorSet") == 0) {
        BOOL dark = systemThemeDark();
        DwmSetWindowAttribute(hwnd, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
      }
      break;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == kCmdAbout && sh && sh->s) {
        std::wstring title = base::win::Widen(sh->s->title);
        MessageBoxW(hwnd, kAboutText, title.c_str(), MB_OK | MB_ICONINFORMATION);
        return 0;
      }
      break;
    case kMsgWebViewFailed:
      if (sh) {
        std::string message = webViewFailureMessage(sh->why, sh->s->url);
        // Also in the log: a GUI program's box is gone once answered.
        base::LogLine(message);
        std::wstring text = base::win::Widen(message);
        std::wstring title = base::win::Widen(sh->s->title);
        MessageBoxW(hwnd, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
        DestroyWindow(hwnd);
      }
      return 0;
    case kMsgProcessFailed:
      if (sh) sh->onProcessFailed(static_cast<wv2::ProcessFailedKind>(wp));
      return 0;
    case WM_TIMER:
      if (wp == kTimerWebViewStart) {
        KillTimer(hwnd, kTimerWebViewStart);
        if (sh && !sh->view && !sh->failure)
          sh->failed(WebViewFailure::Kind::NoAnswer,
                     fmt::format("no answer from the runtime within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(sh->s->webViewBound).count()));
        return 0;
      }
      break;
    case WM_QUERYENDSESSION:
      // A logoff, shutdown or restart is allowed; until the engine has
      // stopped (at WM_ENDSESSION) Windows shows why the program holds it.
      ShutdownBlockReasonCreate(hwnd, kStoppingReason);
      return TRUE;
    case WM_ENDSESSION:
      if (!wp) {
        ShutdownBlockReasonDestroy(hwnd);  // the session goes on
        return 0;
      }
      // Windows may end the process as soon as this returns: the same stop
      // as a close runs first, bounded as there.
      base::LogLine("window: the session is ending; stopping the engine");
      ShutdownBlockReasonCreate(hwnd, kStoppingReason);
      if (sh) sh->stop();
      ShutdownBlockReasonDestroy(hwnd);
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (sh) {
        if (!sh->s->instanceKey.empty()) RemovePropW(hwnd, base::win::Widen(sh->s->instanceKey).c_str());
        if (sh->controller) sh->controller->Close();
        sh->hwnd = nullptr;
      }
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HICON programIcon(HINSTANCE inst, int size) {
  return static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

bool BringWindowForward(const std::string& instanceKey) {
  if (instanceKey.empty()) return false;
  struct Search {
    std::wstring key;
    HWND found = nullptr;
  } search{base::win::Widen(instanceKey)};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* q = reinterpret_cast<Search*>(lp);
        wchar_t cls[64];
        if (GetClassNameW(h, cls, 64) && lstrcmpW(cls, kClassName) == 0 && GetPropW(h, q->key.c_str())) {
          q->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  // A program the user has just started may hand the foreground on.
  SetForegroundWindow(search.found);
  return true;
}

void ShowErrorBox(const std::string& text) {
  WindowSettings defaults;
  std::wstring t = base::win::Widen(text), title = base::win::Widen(defaults.title);
  MessageBoxW(nullptr, t.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

namespace {

base::Error runWindow(Shell& sh, const WindowSettings& s, const ShellCalls& calls) {
  // The manifest asks for per-monitor DPI awareness already; this covers a
  // program started without it (the test host).
  if (auto set = DpiCalls::get().setAwareness) set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(co)) return base::Errorf("COM: {}", describeHRESULT(co));
  // A data folder the web view cannot keep its profile in is the user's to
  // mend, not a missing runtime: said before any window, so the message
  // names the folder rather than the runtime.
  if (!s.userDataDir.empty()) {
    if (auto err = base::MkdirAll(s.userDataDir, 0700)) {
      CoUninitialize();
      return base::Errorf("web view data folder: {}", err);
    }
  }

  sh.origin = s.url;
  while (!sh.origin.empty() && sh.origin.back() == '/') sh.origin.pop_back();
  sh.dark = systemThemeDark();
  sh.canvas = CreateSolidBrush(sh.dark ? RGB(s.bg[0], s.bg[1], s.bg[2]) : RGB(255, 255, 255));

  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hIcon = programIcon(inst, GetSystemMetrics(SM_CXICON));
  wc.hIconSm = programIcon(inst, GetSystemMetrics(SM_CXSMICON));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = sh.canvas;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    DWORD err = GetLastError();
    DeleteObject(sh.canvas);
    CoUninitialize();
    return base::Errorf("register window class: {}", WindowsErrorText(err));
  }

  UINT dpi = systemDpi();
  std::wstring title = base::win::Widen(s.title);
  HWND hwnd = CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              scale(s.width, dpi), scale(s.height, dpi), nullptr, nullptr, inst, &sh);
  if (!hwnd) {
    DWORD err = GetLastError();
    DeleteObject(sh.canvas);
    CoUninitialize();
    return base::Errorf("create window: {}", WindowsErrorText(err));
  }
  sh.hwnd = hwnd;
  // The mark a second start looks for (BringWindowForward).
  if (!s.instanceKey.empty()) SetPropW(hwnd, base::win::Widen(s.instanceKey).c_str(), reinterpret_cast<HANDLE>(1));
  // Created at the system's scale; the monitor it landed on may differ.
  if (UINT own = windowDpi(hwnd); own != dpi)
    SetWindowPos(hwnd, nullptr, 0, 0, scale(s.width, own), scale(s.height, own), SWP_NOMOVE | SWP_NOZORDER);
  if (HMENU menu = GetSystemMenu(hwnd, FALSE)) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    std::wstring about = L"关于 " + title + L" / About";
    AppendMenuW(menu, MF_STRING, kCmdAbout, about.c_str());
  }
  if (sh.dark) {
    BOOL on = TRUE;
    DwmSetWindowAttribute(hwnd, kDwmUseImmersiveDarkMode, &on, sizeof(on));
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  base::Logf("window: open ({} dpi, {} theme)", windowDpi(hwnd), sh.dark ? "dark" : "light");

  if (calls.startup) calls.startup();
  sh.startWebView();

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }

  release(sh.view);
  release(sh.controller);
  release(sh.env);
  DestroyIcon(wc.hIcon);
  DestroyIcon(wc.hIconSm);
  UnregisterClassW(kClassName, inst);
  DeleteObject(sh.canvas);
  CoUninitialize();
  return sh.failure;
}

}  // namespace

base::Error RunWin32Window(const WindowSettings& s, const ShellCalls& calls) {
  Shell sh;
  sh.s = &s;
  sh.calls = &calls;
  auto err = runWindow(sh, s, calls);
  // Also when no window could be made: the engine stops before the program
  // shows why and ends, rather than serving on behind the message. After an
  // end of session it has stopped already.
  sh.stop();
  return err ? err : sh.stopErr;
}

}  // namespace vellumar::desktop
