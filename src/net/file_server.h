// Static files from a folder or an in-memory tree: content type from the
// extension, Last-Modified and its conditionals, single byte ranges, and the
// file streamed in pieces (never read whole).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

namespace vellumar::net {

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to n bytes at offset off; 0 at the end.
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

// A read-only file tree. Names are relative and clean: "" is the root,
// "assets/app.js" a file; callers never pass "..", "\\" or NUL (the tree
// refuses them anyway).
class FileSystem {
 public:
  struct Info {
    bool exists = false;
    bool dir = false;
    int64_t size = 0;
    int64_t mtime = 0;  // Unix seconds; 0 when unknown
  };
  virtual ~FileSystem() = default;
  virtual Info Stat(std::string_view name) const = 0;
  virtual base::Result<std::unique_ptr<FileReader>> Open(std::string_view name) const = 0;
  // Stat and Open in one: info says what name is; the reader is there
  // when it is a file that could be opened. A tree whose files sit on disk
  // does it in one lookup.
  virtual base::Result<std::unique_ptr<FileReader>> StatOpen(std::string_view name, Info& info) const;
};

// A folder on disk, read on every request. Nothing outside the folder is
// reachable, symbolic links included.
std::shared_ptr<FileSystem> DirFS(std::string root);
// An in-memory tree over data that outlives it (the embedded console).
std::shared_ptr<FileSystem> MemFS(std::map<std::string, std::string_view> files);
// An in-memory tree that owns its data (tests, generated trees).
std::shared_ptr<FileSystem> OwnedMemFS(std::map<std::string, std::string> files);

// True when name is a clean relative file name safe to look up.
bool ValidFileName(std::string_view name);

// "text/javascript; charset=utf-8" for "x.js"; "" when the extension is not
// known.
std::string ContentTypeByExtension(std::string_view name);

// Serves the file `name` of fs for request r (name as in FileSystem). A
// folder answers its "index.html"; a path ending in "/index.html" is
// redirected to its folder. Missing files answer 404.
void ServeFile(ResponseWriter& w, Request& r, const FileSystem& fs, std::string_view name);

// Serves the whole tree: the request path (leading "/" dropped) names the file.
Handler FileServer(std::shared_ptr<FileSystem> fs);

}  // namespace vellumar::net
