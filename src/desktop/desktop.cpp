#include "desktop/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "desktop/window_settings.h"
#include "webui/webui.h"

namespace vellumar::desktop {

namespace {

// Depth-first order with each folder's entries in byte order is the order of
// the names compared part by part ("a/x" before "a-b/x", although '-' sorts
// before '/').
bool walkOrder(const std::string& a, const std::string& b) {
  return base::Split(a, "/") < base::Split(b, "/");
}

base::Error readFile(const net::FileSystem& fs, const std::string& name, std::string& out) {
  auto f = fs.Open(name);
  if (!f.ok()) return f.error();
  out.clear();
  char buf[64 * 1024];
  for (int64_t off = 0;;) {
    auto n = (*f)->ReadAt(buf, sizeof buf, off);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    out.append(buf, *n);
    off += static_cast<int64_t>(*n);
  }
}

bool hasIndex(const std::string& dir) {
  std::string index = base::JoinPath(dir, "index.html");
  return base::FileExists(index) && !base::IsDir(index);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error copyTree(const UITree& tree, const std::string& dest) {
  std::string data;
  for (const auto& name : tree.files) {
    if (!net::ValidFileName(name)) return base::Errorf("copy ui: bad file name {}", base::Quote(name));
    std::string path = base::JoinPath(dest, name);
    if (auto err = base::MkdirAll(base::DirName(path), 0755)) return err;
    if (auto err = readFile(*tree.fs, name, data)) return err;
    if (auto err = base::WriteFile(path, data, 0644)) return err;
  }
  return {};
}

// Renames tmp over dir. A console folder left without index.html by an
// interrupted copy (of an older program without the temporary folder, or a
// damaged disk) would refuse the rename for ever; it is moved aside and
// removed, and the rename tried once more.
base::Error renameIntoPlace(const std::string& tmp, const std::string& dir) {
  int err = base::RenamePath(tmp, dir);
  if (err == 0) return {};
  if ((err == ENOTEMPTY || err == EEXIST) && !hasIndex(dir)) {
    std::string stale = fmt::format("{}.tmp-stale-{}-{}", dir, ::getpid(), nowNanos());
    if (base::RenamePath(dir, stale) == 0) {
      (void)base::RemoveAll(stale);
      err = base::RenamePath(tmp, dir);
      if (err == 0) return {};
    }
  }
  return base::OsError("rename", tmp, err);
}

}  // namespace

UITree EmbeddedUITree() {
  UITree t;
  t.fs = webui::Tree();
  for (const auto& [name, _] : webui::Files()) t.files.push_back(name);
  return t;
}

base::Result<std::string> hashUI(const UITree& tree) {
  std::vector<std::string> names = tree.files;
  std::sort(names.begin(), names.end(), walkOrder);
  crypto::Hasher h(crypto::Hash::SHA256);
  std::string data;
  for (const auto& name : names) {
    if (auto err = readFile(*tree.fs, name, data)) return err;
    h.Update(name);
    h.Update(std::string_view("\0", 1));
    h.Update(data);
  }
  return base::HexEncode(h.Final()).substr(0, 12);
}

std::string instanceKey(const std::string& dataDir) {
  std::string path = base::AbsolutePath(dataDir);
#ifdef _WIN32
  // Windows reads a path's letters in either case (its own case folding
  // covers more than A-Z; the rest is left as written).
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
  crypto::Hasher h(crypto::Hash::SHA256);
  h.Update(path);
  return "vellumar-" + base::HexEncode(h.Final()).substr(0, 16);
}

std::string alreadyRunningMessage(const std::string& dataDir) {
  return fmt::format(
      "Vellumar 已在运行：数据文件夹 {0} 正由另一个 Vellumar（桌面程序或 vellumar web）使用。"
      "请切换到它，或先将它关闭再启动；也可用 VELLUMAR_HOME 指定另一个数据文件夹。\n\n"
      "Vellumar is already running: the data folder {0} is in use by another Vellumar (the desktop "
      "program or vellumar web). Switch to it, or close it before starting again; VELLUMAR_HOME names "
      "another data folder.",
      dataDir);
}

void pruneOldUIDirs(const std::string& dataDir, const std::string& keep) {
  auto entries = base::ListDir(dataDir);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    if (!base::HasPrefix(e.name, "ui-") || e.name == keep || base::Contains(e.name, ".tmp-")) continue;
    // A link named ui-… is not a folder of ours to empty.
    if (e.dir && !e.link) (void)base::RemoveAll(base::JoinPath(dataDir, e.name));
  }
}

base::Result<std::string> extractUI(const std::string& dataDir, const UITree& tree) {
  auto hash = hashUI(tree);
  if (!hash.ok()) return hash.error();
  std::string name = fmt::format("ui-{}-{}", engine::Version, *hash);
  std::string dir = base::JoinPath(dataDir, name);
  if (!hasIndex(dir)) {
    std::string tmp = fmt::format("{}.tmp-{}-{}", dir, ::getpid(), nowNanos());
    if (int err = base::MakeDir(tmp, 0700)) return base::OsError("mkdir", tmp, err);
    if (auto err = copyTree(tree, tmp)) {
      (void)base::RemoveAll(tmp);
      return err;
    }
    if (auto err = renameIntoPlace(tmp, dir)) {
      (void)base::RemoveAll(tmp);
      // Another instance may have put its whole copy in place first.
      if (!hasIndex(dir)) return err;
    }
  }
  pruneOldUIDirs(dataDir, name);
  return dir;
}

base::Result<StartedEngine> startEngine(store::Store* st, const std::string& uiDir, bool demo,
                                        const std::vector<int>& ports) {
  base::Error last = base::Error::New("no ports to try");
  for (int port : ports) {
    std::string addr = fmt::format("127.0.0.1:{}", port);
    auto srv = engine::Server::New(st, demo, addr, uiDir);
    if (auto err = srv->Start()) {
      last = err;
      continue;
    }
    return StartedEngine{std::move(srv), addr};
  }
  return base::Error::New(fmt::format("no free engine port\n{}", last.message()));
}

void Desktop::ServeHTTP(net::ResponseWriter& w, net::Request& r) const {
  net::Request c;
  c.Method = r.Method;
  c.RequestURI = r.RequestURI;
  c.RawPath = r.RawPath;
  c.Path = r.Path;
  c.RawQuery = r.RawQuery;
  c.Proto = r.Proto;
  c.Header = r.Header;
  c.RemoteAddr = r.RemoteAddr;
  c.ContentLength = r.ContentLength;
  c.Ctx = r.Ctx;
  c.body = r.body ? r.body : net::StringBody("");
  c.Segments = r.Segments;
  // Links built from the request's host (install and UDID pages) see the
  // loopback address, which the install links turn into the LAN address.
  c.Host = addr_;
  c.Header.Set("Host", addr_);
  c.Header.Del("Origin");
  srv_->Handler()(w, c);
}

base::Error Desktop::shutdown(const base::Context&) {
  if (!srv_) return {};
  auto err = srv_->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  if (!err) return {};
  return base::Error::Wrap(fmt::format("desktop: 引擎未能在 5 秒内停止，仍在处理的请求已被中断 (the engine did not stop "
                                       "within 5 s; requests still running were cut off): {}",
                                       err.message()),
                           ErrStopCut);
}

}  // namespace vellumar::desktop
