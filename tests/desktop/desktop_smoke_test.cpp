// The desktop program as a user starts it, on a virtual X display (Xvfb):
// it logs its engine address, answers /api/health, shows its window (title,
// size, minimum size, a painted console), and on a window-manager close
// stops its engine and exits 0. Its fatal starts exit 1 without any display.
// gtest first: Xlib defines macros (None, Bool, Status) that gtest uses as names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "testutil/temp_dir.h"
#include "xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// A child process with its standard error (and output) on a pipe.
struct Child {
  pid_t pid = -1;
  // Read end of the pipe; -1 once the output has ended, which makes later pump calls return at
  // once.
  int errFd = -1;
  std::string output;
  // The raw wait status, set once the child is reaped; the destructor then leaves the pid alone,
  // as the system may have given it to another process.
  std::optional<int> status;

  // The pipe's own descriptors close on exec, while the copies made on 1 and 2 stay open. The
  // parent closes its write end too, or it would never see the end of the output. If no pipe can
  // be made, pid stays -1.
  static Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    Child c;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // putenv keeps the pointer instead of copying the text; the strings live in the child's copy
      // of the memory until exec replaces it.
      for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    c.errFd = fds[0];
    return c;
  }

  // Reads what is available within ms; false at the end of the output.
  bool pump(int ms) {
    if (errFd < 0) return false;
    pollfd p{errFd, POLLIN, 0};
    // Nothing to read within the time is not the end of the output, so the answer is still true.
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(errFd, buf, sizeof buf);
    if (n <= 0) {
      ::close(errFd);
      errFd = -1;
      return false;
    }
    output.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Waits for a line holding `needle`; the text after it up to the line end.
  std::optional<std::string> waitFor(const std::string& needle, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // All earlier output is searched, so a line that came before the call is found at once. It
      // counts only with its line end, so a half-received address is never returned.
      if (auto at = output.find(needle); at != std::string::npos) {
        auto eol = output.find('\n', at);
        if (eol != std::string::npos) return output.substr(at + needle.size(), eol - at - needle.size());
      }
      // Once the output has ended without the needle no later read can bring it, so the wait gives
      // up before its limit.
      if (!pump(100) && output.find(needle) == std::string::npos) return std::nullopt;
    }
    return std::nullopt;
  }

  // Polls for the exit and drains the pipe in between, since a child blocked on a full pipe would
  // never end. Answers the raw status for WIFEXITED and its kin, or nothing at the limit, with the
  // child still running.
  std::optional<int> waitExit(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = st;
        // Collects what the child wrote just before it ended. pump also answers true when nothing
        // is there, so the extra poll ends the loop even if another process still holds the pipe
        // open.
        while (pump(0)) {
          if (errFd < 0) break;
          pollfd p{errFd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
        }
        return st;
      }
      pump(50);
    }
    return std::nullopt;
  }

  // A test that stops early leaves its child running; it is killed and reaped here.
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (errFd >= 0) ::close(errFd);
  }
};


int connectTo(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  int port = std::atoi(hostport.c_str() + colon + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers the raw reply with its status line and headers, or an empty string without a connection.
// The request asks the server to close afterwards, because reading goes on until the end of the
// stream.
std::string httpGet(const std::string& hostport, const std::string& path) {
  int fd = connectTo(hostport);
  if (fd < 0) return "";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// ---- X11: find, inspect, photograph and close the window ----

std::string windowName(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of the title are read.
  if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return name;
}

// Looks only at direct children of the root, where a top-level window stays when no window manager
// puts a frame around it. Answers 0 when none matches.
Window findWindow(Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; i++) {
      XWindowAttributes at;
      // Only a viewable window will do: XGetImage on an unmapped one is an X error, and Xlib's
      // default handler ends the process on it.
      if (XGetWindowAttributes(dpy, kids[i], &at) && at.map_state == IsViewable && windowName(dpy, kids[i]) == title)
        found = kids[i];
    }
    if (kids) XFree(kids);
  }
  return found;
}

// Three bytes per pixel, row by row from the top without padding; all empty when the grab failed.
struct Shot {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
};

Shot grab(Display* dpy, Window win) {
  Shot s;
  XWindowAttributes at;
  if (!XGetWindowAttributes(dpy, win, &at)) return s;
  XImage* img = XGetImage(dpy, win, 0, 0, at.width, at.height, AllPlanes, ZPixmap);
  if (!img) return s;
  s.w = at.width;
  s.h = at.height;
  s.rgb.resize(static_cast<size_t>(s.w) * s.h * 3);
  for (int y = 0; y < s.h; y++)
    for (int x = 0; x < s.w; x++) {
      // Reads the pixel as 8 bits each of red, green and blue, red highest: 0x336699 gives 0x33,
      // 0x66, 0x99.
      unsigned long p = XGetPixel(img, x, y);
      unsigned char* o = &s.rgb[(static_cast<size_t>(y) * s.w + x) * 3];
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  XDestroyImage(img);
  return s;
}

// How many distinct colours a sample of the picture holds: the bare
// background is one, a painted console many.
size_t colours(const Shot& s) {
  std::set<uint32_t> seen;
  // Takes every 37th pixel, about 29752 of a 1280x860 picture. As 37 does not divide 1280, the
  // sampled columns shift from row to row.
  for (size_t i = 0; i + 2 < s.rgb.size(); i += 3 * 37)
    seen.insert((uint32_t(s.rgb[i]) << 16) | (uint32_t(s.rgb[i + 1]) << 8) | s.rgb[i + 2]);
  return seen.size();
}

// Appends one PNG chunk: big-endian length, type, data and CRC. The length counts the data alone,
// while the CRC covers type and data. type must have four characters.
void chunk(std::string& out, const char* type, const std::string& data) {
  uint32_t len = htonl(static_cast<uint32_t>(data.size()));
  out.append(reinterpret_cast<char*>(&len), 4);
  std::string body = std::string(type, 4) + data;
  out += body;
  uint32_t crc = htonl(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  out.append(reinterpret_cast<char*>(&crc), 4);
}

bool writePNG(const std::string& path, const Shot& s) {
  std::string raw;
  for (int y = 0; y < s.h; y++) {
    // Every PNG row starts with a filter byte, 0 for unfiltered, so a 1280x860 picture makes 860 *
    // (1 + 3840) = 3303260 raw bytes.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&s.rgb[static_cast<size_t>(y) * s.w * 3]), static_cast<size_t>(s.w) * 3);
  }
  // compressBound gives the worst case; compress2 then sets zlen to the real size, to which the
  // buffer is cut.
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6) != Z_OK)
    return false;
  z.resize(zlen);
  std::string png = "\x89PNG\r\n\x1a\n";
  // Width, height, bit depth and colour type fill the first ten bytes; the last three stay 0 for
  // standard compression, standard filtering and no interlacing.
  std::string ihdr(13, '\0');
  uint32_t w = htonl(s.w), h = htonl(s.h);
  std::memcpy(&ihdr[0], &w, 4);
  std::memcpy(&ihdr[4], &h, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << png;
  return bool(f);
}

// What a window manager sends when the user clicks the close button.
void closeWindow(Display* dpy, Window win) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. The flush is
  // needed because Xlib buffers requests.
  XSendEvent(dpy, win, False, NoEventMask, &ev);
  XFlush(dpy);
}

std::string desktopBin() { return env("VELLUMAR_DESKTOP_BIN") ? env("VELLUMAR_DESKTOP_BIN") : "vellumar-desktop"; }

// These entries are added to the inherited environment and replace variables of the same name.
std::vector<std::string> childEnv(const std::string& home, const std::string& display) {
  return {
      "VELLUMAR_HOME=" + home,
      "HOME=" + home,
      "DISPLAY=" + display,
      "XDG_RUNTIME_DIR=" + home,
      "VELLUMAR_DEMO=1",
      // GTK and WebKit keep their one-time allocations to the end.
      "ASAN_OPTIONS=detect_leaks=0",
      "NO_AT_BRIDGE=1",
      "GDK_BACKEND=x11",
      "WEBKIT_DISABLE_DMABUF_RENDERER=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
  };
}

// Each test gets a new folder. TearDown runs after the test body's locals are gone, so the child
// has been reaped before its folder is removed.
class DesktopSmoke : public ::testing::Test {
 protected:
  void SetUp() override { home = vellumar::testutil::NewTestDir("desktop-smoke"); }
  void TearDown() override { (void)vellumar::base::RemoveAll(home); }
  std::string home;
};

TEST_F(DesktopSmoke, WindowShowsTheConsoleAndClosingStopsTheEngine) {
  // Declared before the child, so it is destroyed after it and the program never loses its display
  // first.
  VirtualDisplay xvfb;
  ASSERT_TRUE(xvfb.start()) << "Xvfb did not start (scripts/setup installs xvfb)";
  Child app = Child::Spawn({desktopBin()}, childEnv(home, xvfb.name));
  ASSERT_GT(app.pid, 0);

  auto line = app.waitFor("engine listening on http://", std::chrono::seconds(60));
  ASSERT_TRUE(line) << app.output;
  // The logged line goes on with the data folder after a space; only the address before it is used
  // to connect.
  std::string addr = line->substr(0, line->find(' '));
  EXPECT_EQ(*line, addr + " (data=" + home + ")");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:848")) << addr;

  std::string health = httpGet(addr, "/api/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("\"status\""), std::string::npos) << health;

  Display* dpy = XOpenDisplay(xvfb.name.c_str());
  ASSERT_NE(dpy, nullptr);
  Window win = 0;
  Shot shot;
  // The window maps, then the web view paints the console (sign-in page).
  auto end = Clock::now() + std::chrono::seconds(90);
  // Every round drains the program's output, looks for the window until it is found, then takes
  // new pictures until one holds more than 20 colours. The last picture serves the size checks and
  // the saved file.
  while (Clock::now() < end) {
    app.pump(200);
    if (!win) win = findWindow(dpy, "Vellumar 韦拉姆");
    if (!win) continue;
    shot = grab(dpy, win);
    if (colours(shot) > 20) break;
  }
  ASSERT_NE(win, 0u) << app.output;
  EXPECT_GT(colours(shot), 20u) << "the console never painted";
  EXPECT_EQ(shot.w, 1280);
  EXPECT_EQ(shot.h, 860);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, win, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1024);
  EXPECT_EQ(hints.min_height, 680);

  if (const char* dir = env("VELLUMAR_SHOTS")) {
    ASSERT_FALSE(vellumar::base::MkdirAll(dir, 0755));
    EXPECT_TRUE(writePNG(std::string(dir) + "/desktop-window.png", shot));
  }

  closeWindow(dpy, win);
  auto st = app.waitExit(std::chrono::seconds(30));
  XCloseDisplay(dpy);
  ASSERT_TRUE(st) << "still running after the window closed\n" << app.output;
  ASSERT_TRUE(WIFEXITED(*st)) << app.output;
  EXPECT_EQ(WEXITSTATUS(*st), 0) << app.output;
  EXPECT_EQ(connectTo(addr), -1) << "the engine port is still open";
}

TEST_F(DesktopSmoke, UnusableDataFolderEndsWithOpenStore) {
  // A plain file stands where the data folder should be, so nothing can be created beneath it.
  std::string file = home + "/plain-file";
  ASSERT_FALSE(vellumar::base::WriteFile(file, "x", 0644));
  auto e = childEnv(file, ":0");
  Child app = Child::Spawn({desktopBin()}, e);
  auto st = app.waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(st) << app.output;
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << app.output;
  EXPECT_NE(app.output.find("open store: "), std::string::npos) << app.output;
  EXPECT_EQ(app.output.find("engine listening"), std::string::npos) << app.output;
}

// Holds the four engine ports (those another program holds already count as
// taken all the same) just long enough for one start.
TEST_F(DesktopSmoke, NoFreeEnginePortEndsWithStartEngine) {
  std::vector<int> held;
  for (int port = 8480; port <= 8483; port++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // As the engine does: a port left in TIME_WAIT by the test before is
    // free to listen on, and must be taken here.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Listening matters as well as binding: with SO_REUSEADDR on both sides, Linux lets a second
    // socket bind a port that is bound but not listening.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0)
      held.push_back(fd);
    else
      ::close(fd);
  }
  Child app = Child::Spawn({desktopBin()}, childEnv(home, ":0"));
  auto st = app.waitExit(std::chrono::seconds(60));
  // Released only after the wait, so the program finds no port free, and before the assertions,
  // which may leave the test early.
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(st) << app.output;
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << app.output;
  EXPECT_NE(app.output.find("start engine: no free engine port\n"), std::string::npos) << app.output;
  EXPECT_NE(app.output.find("8483"), std::string::npos) << app.output;
}

}  // namespace
