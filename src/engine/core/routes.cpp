// The route table's rows of the engine itself: one route's registration,
// the install mount and the console entry. The families' rows are added in
// route_table.cpp.
#include <sys/stat.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/core/body_caps.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "net/content_coding.h"
#include "store/store.h"

namespace vellumar::engine {

void Server::route(std::string_view pattern, void (Server::*h)(net::ResponseWriter&, net::Request&)) {
  route(pattern, [this, h](net::ResponseWriter& w, net::Request& r) { (this->*h)(w, r); });
}

void Server::route(std::string_view pattern, net::Handler h) {
  // Every row carries its cap on what a handler may decode of the body, and
  // no error reply of any handler names the data folder.
  net::Handler capped = [this, cap = jsonBodyCap(pattern), h = std::move(h)](net::ResponseWriter& w,
                                                                              net::Request& r) {
    r.MemoryBodyCap = cap;
    privateFolderScope hide(Store ? &Store->Dir() : nullptr);
    h(w, r);
  };
  if (auto err = Mux.Handle(pattern, std::move(capped))) base::Logf("engine: route {}: {}", pattern, err);
}

namespace {

// A file tree that looked name up once, opening it when it is a file: the
// first StatOpen of that name is answered from that lookup, everything else
// goes to the tree itself.
class openedOnce : public net::FileSystem {
 public:
  openedOnce(const net::FileSystem& fs, std::string_view name) : fs_(fs), name_(name) {
    if (!name_.empty()) reader_ = fs_.StatOpen(name_, info_);
  }
  const Info& info() const { return info_; }
  Info Stat(std::string_view name) const override { return fs_.Stat(name); }
  base::Result<std::unique_ptr<net::FileReader>> Open(std::string_view name) const override { return fs_.Open(name); }
  base::Result<std::unique_ptr<net::FileReader>> StatOpen(std::string_view name, Info& info) const override {
    if (!used_ && !name_.empty() && name == name_) {
      used_ = true;
      info = info_;
      return std::move(reader_);
    }
    return fs_.StatOpen(name, info);
  }

 private:
  const net::FileSystem& fs_;
  std::string name_;
  Info info_;
  mutable bool used_ = false;
  mutable base::Result<std::unique_ptr<net::FileReader>> reader_ = base::Error::New("not looked up");
};

// The console's build leaves a gzip form beside its larger text files
// (name + ".gz"). Opened for a request that accepts gzip, a file that has
// one opens as that form and the reply is marked gzip-encoded; either way
// the reply varies on Accept-Encoding. The file server then applies ranges,
// HEAD and the conditionals to the bytes that go out, and takes the content
// type from the file's own name.
class precompressed : public net::FileSystem {
 public:
  precompressed(const net::FileSystem& fs, net::ResponseWriter& w, const net::Request& r)
      : fs_(fs), w_(w), gzip_(net::AcceptsCoding(r.Header, "gzip")) {}
  Info Stat(std::string_view name) const override { return fs_.Stat(name); }
  base::Result<std::unique_ptr<net::FileReader>> Open(std::string_view name) const override { return fs_.Open(name); }
  base::Result<std::unique_ptr<net::FileReader>> StatOpen(std::string_view name, Info& info) const override {
    auto plain = fs_.StatOpen(name, info);
    if (!plain.ok() || !info.exists || info.dir) return plain;
    Info gzInfo;
    auto gz = fs_.StatOpen(std::string(name) + ".gz", gzInfo);
    if (!gz.ok() || !gzInfo.exists || gzInfo.dir) return plain;
    w_.Header().Add("Vary", "Accept-Encoding");
    if (!gzip_) return plain;
    w_.Header().Set("Content-Encoding", "gzip");
    info = gzInfo;
    return gz;
  }

 private:
  const net::FileSystem& fs_;
  net::ResponseWriter& w_;
  bool gzip_;
};

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return base::StatPath(path, st) == 0 && S_ISREG(st.st_mode);
}

const char kPlaceholderPage[] =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Vellumar</title></head><body>\n"
    "<h1>Vellumar 韦拉姆引擎</h1>\n"
    "<p>UI 尚未构建。请在 ui 目录中构建控制台（npm ci &amp;&amp; npm run build），然后重启引擎。</p>\n"
    "<p><a href=\"/api/health\">健康检查</a></p>\n"
    "</body></html>\n";

}  // namespace

void Server::consoleRoutes() {
  // Install mount and console entry.
  route("/install/", &Server::handleInstall);

  // Console source, chosen once: a folder that holds index.html, else the
  // embedded tree, else the placeholder page.
  std::string dir = UIPath.empty() ? std::string("ui/dist") : UIPath;
  std::shared_ptr<net::FileSystem> source;
  if (isRegularFile(dir + "/index.html")) source = net::DirFS(dir);
  else if (UIFS) source = UIFS;
  if (source) {
    route("/", [source](net::ResponseWriter& w, net::Request& r) {
      if (r.Path.size() >= 5 && base::HasPrefix(r.Path, "/api/")) {
        net::NotFound(w, r);
        return;
      }
      std::string name = r.Path.substr(1);
      if (!name.empty() && name.back() == '/') name.pop_back();
      // One lookup answers what the name is and opens it when it is a file;
      // the file is then served from that one open.
      openedOnce fs(*source, name);
      if (!name.empty() && !fs.info().exists) {
        // Deep links, mistyped paths and names that are no file of the
        // console (a missing asset among them) open the console, uncached.
        r.Path = "/";
        net::ServeFile(w, r, precompressed(*source, w, r), "");
        return;
      }
      // Only a file that is there is kept for good.
      if (base::HasPrefix(name, "assets/") && !fs.info().dir)
        w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
      net::ServeFile(w, r, precompressed(fs, w, r), name);
    });
  } else {
    route("/", [](net::ResponseWriter& w, net::Request& r) {
      if (r.Path != "/") {
        net::NotFound(w, r);
        return;
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(kPlaceholderPage);
    });
  }
}

void Server::handleInstall(net::ResponseWriter& w, net::Request& r) {
  std::shared_ptr<InstallHost> install;
  {
    std::lock_guard lock(httpMu);
    install = Install;
  }
  if (!install) {
    net::NotFound(w, r);
    return;
  }
  auto strip = [](std::string& p) {
    if (base::HasPrefix(p, "/install")) p.erase(0, 8);
    if (p.empty()) p = "/";
  };
  strip(r.Path);
  strip(r.RawPath);
  if (!r.Segments.empty() && r.Segments.front() == "install") r.Segments.erase(r.Segments.begin());
  if (r.Segments.empty()) r.Segments.emplace_back();
  r.RequestURI = r.RawPath + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  r.Header.Set("X-Install-Prefix", "/install");
  install->ServeHTTP(w, r);
}

void Server::handleUploadLimits(net::ResponseWriter& w, net::Request&) {
  json::Object o;
  o["max_bytes"] = json::Value(UploadMax);
  o["max_mb"] = json::Value(UploadMax / 1048576);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
