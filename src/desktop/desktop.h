// The desktop program's side of things that need no window: the console copy
// in the data folder, the engine on the first free loopback port, and the
// in-process hand-off of window requests to that engine.
//
// The window itself (GTK + WebKitGTK, or Win32 + WebView2) lives in window.h;
// everything here builds and is tested without a display.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "desktop/window_policy.h"
#include "engine/core/server.h"
#include "net/file_server.h"
#include "net/http.h"

namespace vellumar::store {
class Store;
}

namespace vellumar::desktop {

// A console tree to copy and digest: the files and their names (relative,
// "/" between parts). The names need not be sorted.
struct UITree {
  std::shared_ptr<net::FileSystem> fs;
  std::vector<std::string> files;
};

// The console the program carries (the built frontend).
UITree EmbeddedUITree();

// The first 12 lower-case hexadecimal digits of a SHA-256 digest over the
// tree: for each file in depth-first order (a folder's entries in byte
// order), its name, one zero byte, then its contents. A file that cannot be
// read is the error.
base::Result<std::string> hashUI(const UITree& tree);

// Removes the folders of dataDir named "ui-…" other than keep, leaving
// temporary copies (".tmp-" in the name) of running instances alone.
void pruneOldUIDirs(const std::string& dataDir, const std::string& keep);

// The console folder "<dataDir>/ui-<Version>-<hash12>", copied from the tree
// when it holds no index.html yet (through a temporary folder and a rename,
// so a second instance starting at once finds a whole copy or none). Older
// console folders are removed.
base::Result<std::string> extractUI(const std::string& dataDir, const UITree& tree);

// The name a desktop program showing the console of dataDir goes by, so a
// second start finds the first: the same for every spelling of the folder
// (relative or absolute, "." and ".." elements, trailing separators; on
// Windows either separator and any letter case of A-Z): "vellumar-" and 16
// lower-case hexadecimal digits.
std::string instanceKey(const std::string& dataDir);

// What a second start says when another program holds the data folder and
// no window of it can be brought forward (`vellumar web`, or a desktop
// program that is still starting or ending): in Chinese, then in English.
std::string alreadyRunningMessage(const std::string& dataDir);

// The engine ports, tried in this order.
inline constexpr std::array<int, 4> kEnginePorts = {8480, 8481, 8482, 8483};

struct StartedEngine {
  std::unique_ptr<engine::Server> srv;
  std::string addr;  // "127.0.0.1:<port>"
};

// A fresh engine per port on 127.0.0.1 until one listens. All taken: the
// error "no free engine port", a line feed, and the last listen error.
base::Result<StartedEngine> startEngine(store::Store* st, const std::string& uiDir, bool demo,
                                        const std::vector<int>& ports = {kEnginePorts.begin(),
                                                                         kEnginePorts.end()});

// The window-side object: the engine and its address. ServeHTTP may be
// called from several threads at once (the engine's router is).
class Desktop {
 public:
  Desktop(engine::Server* srv, std::string addr) : srv_(srv), addr_(std::move(addr)) {}

  // Serves one window request in the calling thread: a copy of r with Host
  // set to the engine's address and no Origin, through the engine's
  // cross-origin wrapper and router. The window counts as same-origin.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) const;

  void startup(const base::Context&) {}
  // Stops the engine within its own 5 s (not the caller's deadline). Past
  // them, requests still running were cut off: an error wrapping
  // ErrStopCut, and the process ends with 1.
  base::Error shutdown(const base::Context&);

  const std::string& addr() const { return addr_; }

 private:
  engine::Server* srv_;
  std::string addr_;
};

}  // namespace vellumar::desktop
