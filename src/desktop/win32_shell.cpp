#include "desktop/win32_shell.h"

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <atomic>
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
// window's own loop rather than inside a runtime callback.
constexpr UINT kMsgWebViewFailed = WM_APP + 1;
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

std::string hresultText(HRESULT hr) { return fmt::format("HRESULT 0x{:08X}", static_cast<uint32_t>(hr)); }

// Apps follow the system's app theme; a machine that says nothing is light.
bool systemThemeDark() {
  DWORD light = 1, size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}

int scale(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), 96); }

void openExternally(const std::string& uri) {
  if (!openableExternally(uri)) return;
  std::wstring w = base::win::Widen(uri);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) base::Logf("open {}: failed ({})", uri, static_cast<int64_t>(rc));
}

struct Shell {
  const WindowSettings* s = nullptr;
  const ShellCalls* calls = nullptr;
  HWND hwnd = nullptr;
  std::string origin;  // "http://127.0.0.1:8480"
  bool dark = false;
  HBRUSH canvas = nullptr;
  wv2::ICoreWebView2Environment* env = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  base::Error failure;
  std::string reason;  // why the web view did not start, for the message

  void fail(const std::string& why) {
    if (failure) return;
    reason = why;
    failure = base::Error::Wrap(fmt::format("web view: {}", why), ErrNoWebView);
    if (hwnd) PostMessageW(hwnd, kMsgWebViewFailed, 0, 0);
  }

  void fitWebView() {
    if (!controller || !hwnd) return;
    RECT r{};
    GetClientRect(hwnd, &r);
    controller->put_Bounds(r);
  }

  void startWebView();
  void onController(wv2::ICoreWebView2Controller* c);
};

void Shell::startWebView() {
  auto runtime = FindWebView2Runtime(SystemRegistry());
  if (!runtime) return fail("WebView2 Runtime not installed");
  base::Logf("web view: runtime {} ({})", runtime->version, runtime->perMachine ? "per machine" : "per user");
  auto dir = ApplicationDirectory();
  if (!dir.ok()) return fail(dir.error().message());
  auto loader = LoadWebView2Loader(*dir);
  if (!loader.ok()) return fail(loader.error().message());
  auto create = reinterpret_cast<wv2::CreateEnvironmentFn>(loader->createEnvironment);

  std::wstring userData = base::win::Widen(s->userDataDir);  // made before the window
  auto* h = new Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                         wv2::ICoreWebView2Environment*>(
      wv2::kIidEnvironmentCompleted, [this](HRESULT hr, wv2::ICoreWebView2Environment* e) -> HRESULT {
        if (FAILED(hr) || !e) {
          fail(fmt::format("environment: {}", hresultText(FAILED(hr) ? hr : E_POINTER)));
          return S_OK;
        }
        if (!hwnd) return S_OK;  // the window closed meanwhile
        env = e;
        env->AddRef();
        auto* ch = new Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                wv2::ICoreWebView2Controller*>(
            wv2::kIidControllerCompleted, [this](HRESULT hr2, wv2::ICoreWebView2Controller* c) -> HRESULT {
              if (FAILED(hr2) || !c) {
                fail(fmt::format("controller: {}", hresultText(FAILED(hr2) ? hr2 : E_POINTER)));
                return S_OK;
              }
              onController(c);
              return S_OK;
            });
        HRESULT made = withHandler(ch, [&](auto* p) { return env->CreateCoreWebView2Controller(hwnd, p); });
        if (FAILED(made)) fail(fmt::format("controller: {}", hresultText(made)));
        return S_OK;
      });
  const wchar_t* dataArg = userData.empty() ? nullptr : userData.c_str();
  HRESULT hr = withHandler(h, [&](auto* p) { return create(nullptr, dataArg, nullptr, p); });
  if (FAILED(hr)) fail(fmt::format("environment: {}", hresultText(hr)));
}

void Shell::onController(wv2::ICoreWebView2Controller* c) {
  if (!hwnd) {
    c->Close();  // the window closed before the web view arrived
    return;
  }
  controller = c;
  controller->AddRef();
  wv2::ICoreWebView2Controller2* c2 = nullptr;
  if (SUCCEEDED(controller->QueryInterface(wv2::kIidController2, reinterpret_cast<void**>(&c2))) && c2) {
    wv2::Color bg = dark ? wv2::Color{s->bg[3], s->bg[0], s->bg[1], s->bg[2]} : wv2::Color{255, 255, 255, 255};
    c2->put_DefaultBackgroundColor(bg);
    c2->Release();
  }
  fitWebView();
  if (FAILED(controller->get_CoreWebView2(&view)) || !view) return fail("no web view in the controller");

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

  std::wstring url = base::win::Widen(s->url);
  if (HRESULT hr = view->Navigate(url.c_str()); FAILED(hr)) base::Logf("web view: open {}: {}", s->url, hresultText(hr));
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
        UINT dpi = GetDpiForWindow(hwnd);
        if (dpi == 0) dpi = 96;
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
        std::wstring text = base::win::Widen(noWebViewMessage(sh->s->url, sh->reason));
        std::wstring title = base::win::Widen(sh->s->title);
        MessageBoxW(hwnd, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_DESTROY:
      if (sh) {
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

void ShowErrorBox(const std::string& text) {
  WindowSettings defaults;
  std::wstring t = base::win::Widen(text), title = base::win::Widen(defaults.title);
  MessageBoxW(nullptr, t.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

namespace {

base::Error runWindow(const WindowSettings& s, const ShellCalls& calls) {
  // The manifest asks for per-monitor DPI awareness already; this covers a
  // program started without it (the test host).
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(co)) return base::Errorf("COM: {}", hresultText(co));
  // A data folder the web view cannot keep its profile in is the user's to
  // mend, not a missing runtime: said before any window, so the message
  // names the folder rather than the runtime.
  if (!s.userDataDir.empty()) {
    if (auto err = base::MkdirAll(s.userDataDir, 0700)) {
      CoUninitialize();
      return base::Errorf("web view data folder: {}", err);
    }
  }

  Shell sh;
  sh.s = &s;
  sh.calls = &calls;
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

  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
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
  // Created at the system's scale; the monitor it landed on may differ.
  if (UINT own = GetDpiForWindow(hwnd); own && own != dpi)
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
  base::Logf("window: open ({} dpi, {} theme)", GetDpiForWindow(hwnd), sh.dark ? "dark" : "light");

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
  auto err = runWindow(s, calls);
  // Also when no window could be made: the engine stops before the program
  // shows why and ends, rather than serving on behind the message.
  if (calls.shutdown) calls.shutdown();
  return err;
}

}  // namespace vellumar::desktop
