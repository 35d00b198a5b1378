// The window's WebKit plumbing on a virtual display: a page of the engine's
// own origin is a secure context that may copy to the clipboard, a download
// lands in the user's Downloads folder, and window.open opens no second
// window. The page reports to a probe route of the engine.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/file.h"
#include "desktop/desktop.h"
#include "desktop/window.h"
#include "testutil/temp_dir.h"
#include "xvfb.h"

namespace vellumar::desktop {
namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html><body><textarea id="t">vellumar-clip</textarea>
<script>
(async () => {
  const t = document.getElementById('t');
  t.select();
  let copied = false;
  try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
  const opened = window.open('https://example.invalid/agreement', '_blank');
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['PRIVATE'], { type: 'application/octet-stream' }));
  a.download = 'AuthKey.p8';
  document.body.appendChild(a);
  a.click();
  const q = new URLSearchParams({ secure: String(window.isSecureContext), copied: String(copied), opened: String(!!opened) });
  await fetch('/api/window-probe?' + q.toString());
})();
</script></body></html>)html";

struct Probe {
  std::mutex mu;
  bool seen = false;
  std::string secure, copied, opened;
};

struct Wait {
  Probe* probe;
  std::string download;
  std::chrono::steady_clock::time_point deadline;
  bool timedOut = false;
  int toplevels = 0;
};

// Polls from the window's own loop; once the page has reported and the
// download is complete, closes every window as a user would.
gboolean poll(gpointer data) {
  auto* w = static_cast<Wait*>(data);
  bool done = false;
  {
    std::lock_guard lock(w->probe->mu);
    auto size = base::FileSize(w->download);
    done = w->probe->seen && size.ok() && *size == 7;
  }
  bool late = std::chrono::steady_clock::now() > w->deadline;
  if (!done && !late) return G_SOURCE_CONTINUE;
  w->timedOut = !done;
  GList* wins = gtk_window_list_toplevels();
  for (GList* l = wins; l; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) w->toplevels++;
  }
  for (GList* l = wins; l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
  g_list_free(wins);
  return G_SOURCE_REMOVE;
}

TEST(DesktopWindow, SecureContextDownloadsAndNoSecondWindow) {
  VirtualDisplay xvfb;
  ASSERT_TRUE(xvfb.start()) << "Xvfb did not start (scripts/setup installs xvfb)";
  std::string home = testutil::NewTestDir("desktop-window");
  // Before any GLib call: GLib reads the home folder once.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  std::string ui = home + "/ui";
  ASSERT_FALSE(base::MkdirAll(ui, 0700));
  ASSERT_FALSE(base::WriteFile(ui + "/index.html", kPage, 0644));

  auto started = startEngine(nullptr, ui, true, {0});
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::string addr = started->srv->ListenAddr();
  Probe probe;
  ASSERT_FALSE(started->srv->Mux.Handle("GET /api/window-probe", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(probe.mu);
    probe.seen = true;
    probe.secure = r.QueryValue("secure");
    probe.copied = r.QueryValue("copied");
    probe.opened = r.QueryValue("opened");
    w.WriteHeader(204);
  }));

  Desktop d(started->srv.get(), addr);
  WindowSettings ws;
  ws.url = "http://" + addr + "/";
  Wait wait{&probe, home + "/Downloads/AuthKey.p8", std::chrono::steady_clock::now() + std::chrono::seconds(90)};
  g_timeout_add(100, poll, &wait);
  auto err = RunWindow(ws, d);
  ASSERT_FALSE(err) << err.message();

  EXPECT_FALSE(wait.timedOut) << "the page never reported or the download never landed";
  std::lock_guard lock(probe.mu);
  EXPECT_EQ(probe.secure, "true");
  EXPECT_EQ(probe.copied, "true");
  EXPECT_EQ(probe.opened, "false");
  EXPECT_EQ(wait.toplevels, 1);
  auto saved = base::ReadFile(home + "/Downloads/AuthKey.p8");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, "PRIVATE");
  (void)base::RemoveAll(home);
}

}  // namespace
}  // namespace vellumar::desktop
