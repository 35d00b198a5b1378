/*
 * Shows the console in a GTK window around a WebKit view and returns once that window is closed.
 * RunWindow builds the window, connects the signal handlers, calls the desktop's startup and then
 * blocks in gtk_main; onDestroy ends that loop, and shutdown then supplies the result. While the
 * loop runs, the handlers judge navigations against the origin kept in WindowState, pass foreign
 * addresses to the system browser and give downloads a place on disk.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/window.h"

namespace vellumar::desktop {

namespace {

// Lives on RunWindow's stack and reaches onCreate and onDecidePolicy as their data pointer, which
// holds because those signals fire while RunWindow is still inside gtk_main. The two pointers are
// borrowed.
struct WindowState {
  const WindowSettings* settings = nullptr;
  Desktop* desktop = nullptr;
  std::string origin;  // "http://127.0.0.1:8480"
};

// Addresses the console opens in a new window (website, agreements) go to
// the system browser; the window never shows another site.
void openExternally(GtkWidget* parent, const char* uri) {
  if (!uri || !openableExternally(uri)) return;
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(parent), uri, GDK_CURRENT_TIME, &err)) {
    base::Logf("open {}: {}", uri, err ? err->message : "failed");
    if (err) g_error_free(err);
  }
}

std::string downloadsFolder() {
  // GLib answers null when no download folder is configured, hence the fallback to "Downloads"
  // under the home directory. The string belongs to GLib, so it is copied and not freed.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
  auto home = base::HomeDir();
  return base::JoinPath(home.ok() ? *home : std::string(g_get_home_dir()), "Downloads");
}

gboolean onDecideDestination(WebKitDownload* download, const gchar* suggested, gpointer) {
  std::string dir = downloadsFolder();
  if (auto err = base::MkdirAll(dir, 0755)) base::Logf("download: {}", err);
  std::string path = downloadPath(dir, suggested ? suggested : "");
  // downloadPath has already picked a free name, but a file may appear there before WebKit writes;
  // with overwriting off the download then fails instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path.c_str());
  base::Logf("download: saving {}", path);
  return TRUE;
}

void onDownloadFailed(WebKitDownload*, GError* err, gpointer) {
  base::Logf("download failed: {}", err ? err->message : "unknown error");
}

// Connects the handlers on each download as it starts, because WebKit asks for the destination
// only after this signal.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
}

// Reached for new windows that onDecidePolicy let through, such as a link to the console's own
// origin with a new-window target. The address goes to the system browser, and the null result
// tells WebKit that no view was made.
GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  (void)st;
  openExternally(gtk_widget_get_toplevel(GTK_WIDGET(view)), uri);
  return nullptr;  // no second window
}

gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  // Responses must be handled first: the cast to a navigation decision further down is valid only
  // for the other two decision types. A type the view cannot display becomes a download; FALSE
  // leaves the rest to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return FALSE;
  if (staysInWindow(st->origin, uri)) return FALSE;
  // A foreign address opens in the browser only for a clicked link or a new window. Another kind
  // of navigation, such as a script changing the location, is dropped without opening anything.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    openExternally(gtk_widget_get_toplevel(GTK_WIDGET(view)), uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer) { gtk_main_quit(); }

void configure(WebKitSettings* ws, bool inspector) {
  webkit_settings_set_javascript_can_access_clipboard(ws, TRUE);
  // Lets window.open without a user gesture reach onCreate, which sends the address to the
  // browser.
  webkit_settings_set_javascript_can_open_windows_automatically(ws, TRUE);
  webkit_settings_set_enable_developer_extras(ws, inspector ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
}

// The clipboard write of the console's copy buttons asks first; the console
// is our own page, so it is granted.
gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(req)) {
    webkit_permission_request_allow(req);
    return TRUE;
  }
  // Unhandled requests fall to WebKit's default, which denies them.
  return FALSE;
}

}  // namespace

base::Error RunWindow(const WindowSettings& s, Desktop& d) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Error::New("cannot open display");
  WindowState st{&s, &d, ""};
  st.origin = s.url;
  while (!st.origin.empty() && st.origin.back() == '/') st.origin.pop_back();

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(win), TRUE);
  GdkGeometry geo{};
  geo.min_width = s.minWidth;
  geo.min_height = s.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  configure(webkit_web_view_get_settings(view), s.inspector);
  GdkRGBA bg{s.bg[0] / 255.0, s.bg[1] / 255.0, s.bg[2] / 255.0, s.bg[3] / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  if (WebKitWebContext* ctx = webkit_web_view_get_context(view))
    g_signal_connect(ctx, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &st);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &st);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), nullptr);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, s.url.c_str());
  gtk_widget_show_all(win);
  // The inspector needs the developer extras that configure switched on from the same setting.
  if (s.inspector) webkit_web_inspector_show(webkit_web_view_get_inspector(view));

  d.startup(base::Context::Background());
  gtk_main();
  return d.shutdown(base::Context::Background());
}

}  // namespace vellumar::desktop

namespace vellumar::desktop {

bool ForwardToRunning(const std::string&, std::chrono::milliseconds) { return false; }

// The process log already reaches the terminal that started the program.
void ShowStartupFailure(const std::string&) {}

}  // namespace vellumar::desktop
