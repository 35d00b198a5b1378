// The embedded console tree: complete, self-consistent and served with the
// content types the browser needs for modules.
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "net/http.h"

#include <fmt/format.h>
#include <zlib.h>

namespace vellumar::webui {
namespace {

using engine::testing::Harness;
using engine::testing::tempDir;
using engine::testing::writeFile;

std::string readAll(const net::FileSystem& fs, std::string_view name) {
  auto r = fs.Open(name);
  if (!r.ok()) return {};
  auto info = fs.Stat(name);
  std::string out(static_cast<size_t>(info.size), '\0');
  auto n = (*r)->ReadAt(out.data(), out.size(), 0);
  (void)n;
  return out;
}

TEST(WebUI, IndexReferencesOnlyFilesOfTheTree) {
  auto tree = Tree();
  ASSERT_TRUE(tree->Stat("index.html").exists);
  ASSERT_TRUE(tree->Stat("logo.svg").exists);
  std::string index = readAll(*tree, "index.html");
  EXPECT_NE(index.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(index.find("<meta name=\"color-scheme\" content=\"light dark\""), std::string::npos);
  EXPECT_NE(index.find("<title>Vellumar 韦拉姆 · 控制台</title>"), std::string::npos);
  EXPECT_NE(index.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(index.find("href=\"/logo.svg\""), std::string::npos);

  // Named in an attribute (the style sheet) or in the frame's script (the
  // modules, which it preloads and starts itself).
  std::regex ref(R"re("/(assets/[^"]+)")re");
  std::set<std::string> modules, sheets;
  for (std::sregex_iterator it(index.begin(), index.end(), ref), end; it != end; ++it) {
    std::string name = (*it)[1];
    EXPECT_TRUE(tree->Stat(name).exists) << name;
    if (name.ends_with(".js")) modules.insert(name);
    if (name.ends_with(".css")) sheets.insert(name);
  }
  // The entry, preloaded beside the one module of the libraries, the widget
  // kit and the bundler's small chunks, and one style sheet: what the first
  // page needs comes in a few requests side by side. The page preloads and
  // starts the modules itself, once the shell's static frame is on its way.
  auto named = [&](const std::string& prefix) {
    return std::ranges::count_if(modules, [&](const std::string& m) { return m.starts_with("assets/" + prefix + "-"); });
  };
  EXPECT_EQ(named("index"), 1);
  EXPECT_GE(named("vendor"), 1);
  // The bundler's module runtime and its preload helper come in chunks of
  // their own once lazy pages share modules with the entry; the widget kit
  // comes with the first page once the shell mounts one of its widgets (the
  // error details every failure notice opens).
  EXPECT_LE(named("rolldown-runtime"), 1);
  EXPECT_LE(named("preload-helper"), 1);
  EXPECT_LE(named("kit"), 1);
  EXPECT_EQ(modules.size(),
            1u + named("vendor") + named("rolldown-runtime") + named("preload-helper") + named("kit"));
  EXPECT_EQ(sheets.size(), 1u);
  // The entry is named twice: preloaded, and in the script that starts it.
  for (const auto& m : modules) {
    if (!m.starts_with("assets/index-")) continue;
    size_t times = 0;
    for (size_t at = index.find("\"/" + m + "\""); at != std::string::npos; at = index.find("\"/" + m + "\"", at + 1)) times++;
    EXPECT_GE(times, 2u) << m;
  }
}

TEST(WebUI, BothMessageBundlesAreSeparateModules) {
  auto tree = Tree();
  // The modules of the first load, together: the one holding the message
  // library (the entry or the libraries' module) loads the bundles.
  std::string entry;
  std::string index = readAll(*tree, "index.html");
  std::regex ref(R"re("/(assets/[^"]+\.js)")re");
  for (std::sregex_iterator it(index.begin(), index.end(), ref), end; it != end; ++it)
    entry += readAll(*tree, (*it)[1].str());
  ASSERT_FALSE(entry.empty());
  for (const char* lang : {"en", "zh-CN"}) {
    // Loaded on demand, by a path relative to the module that asks.
    std::smatch b;
    ASSERT_TRUE(std::regex_search(entry, b, std::regex(std::string("\\./(") + lang + R"(-[A-Za-z0-9_-]+\.js))"))) << lang;
    EXPECT_TRUE(tree->Stat("assets/" + b[1].str()).exists) << b[1].str();
  }
}

TEST(WebUI, ModulesAreServedAsScripts) {
  auto tree = Tree();
  auto h = net::FileServer(tree);
  std::string index = readAll(*tree, "index.html");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re("/(assets/[^"]+\.js)")re")));
  auto js = net::ServeInProcess(h, "GET", "/" + m[1].str());
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  auto svg = net::ServeInProcess(h, "GET", "/logo.svg");
  EXPECT_EQ(svg.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_NE(svg.body.find("#22c55e"), std::string::npos);
}


// The build's gzip forms: every script and style sheet has one, and each
// inflates to exactly the file beside it (the engine sends one in place of
// the other).
std::string gunzip(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("\0inflate failed", 15);
}

TEST(WebUI, CompressedFormsInflateToTheirFiles) {
  const auto& files = Files();
  size_t scripts = 0;
  for (const auto& [name, data] : files) {
    if (name.ends_with(".js") || name.ends_with(".css")) {
      scripts++;
      // Tiny files may go without; the modules and the style sheet may not.
      if (data.size() >= 4096) {
        EXPECT_TRUE(files.contains(name + ".gz")) << name;
      }
    }
    if (!name.ends_with(".gz")) continue;
    std::string plain = name.substr(0, name.size() - 3);
    auto it = files.find(plain);
    ASSERT_NE(it, files.end()) << name;
    EXPECT_TRUE(gunzip(data) == it->second) << name;
    EXPECT_LT(data.size(), it->second.size()) << name;
  }
  EXPECT_GT(scripts, 0u);
}

// The console's build leaves a gzip form beside each script; a client that
// takes gzip gets that form, one that refuses it the plain file, and both
// replies vary on Accept-Encoding. Ranges, HEAD and the conditionals apply
// to the bytes that go out. The fixture's gzip form is made by gzip(1), and
// curl, asking for compression as browsers do, must decode it to the file.
TEST(ConsoleServing, CompressedFormsGoToClientsThatTakeGzip) {
  std::string ui = tempDir("ui-gzip");
  ::mkdir((ui + "/assets").c_str(), 0700);
  writeFile(ui + "/index.html", "<html>console</html>");
  std::string js;
  for (int i = 0; i < 400; i++) js += fmt::format("export const value{} = {};\n", i, i * 7);
  writeFile(ui + "/assets/index-abc123.js", js);
  writeFile(ui + "/assets/plain-abc123.css", "a{}");
  ASSERT_EQ(std::system(("gzip -9nk '" + ui + "/assets/index-abc123.js'").c_str()), 0);
  std::ifstream gzf(ui + "/assets/index-abc123.js.gz", std::ios::binary);
  std::string gz((std::istreambuf_iterator<char>(gzf)), std::istreambuf_iterator<char>());
  ASSERT_GT(gz.size(), 0u);
  ASSERT_LT(gz.size(), js.size());
  Harness h({.socket = true, .demo = true, .ui = ui});
  h.start();

  struct Case {
    const char* accept;  // nullptr: no Accept-Encoding at all
    bool gzip;
  } cases[] = {{"gzip", true},     {"gzip, deflate, br, zstd", true}, {"br;q=1, gzip;q=0.5", true},
               {"*", true},        {"x-gzip", true},                  {"gzip;q=0", false},
               {"identity", false}, {"br", false},                    {"*;q=0", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    std::vector<std::pair<std::string, std::string>> hdr;
    if (c.accept) hdr.push_back({"Accept-Encoding", c.accept});
    auto rep = h.call("GET", "/assets/index-abc123.js", hdr);
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.header.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(rep.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_TRUE(base::Contains(rep.header.Get("Vary"), "Accept-Encoding"));
    EXPECT_EQ(rep.header.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(rep.header.Get("Content-Length"), std::to_string(c.gzip ? gz.size() : js.size()));
    EXPECT_TRUE(rep.body == (c.gzip ? gz : js));
  }

  // HEAD says what GET would send.
  auto head = h.call("HEAD", "/assets/index-abc123.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(gz.size()));
  EXPECT_TRUE(head.body.empty());

  // A range counts in the bytes sent: the compressed ones when compressed.
  auto part = h.call("GET", "/assets/index-abc123.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(part.header.Get("Content-Range"), fmt::format("bytes 0-9/{}", gz.size()));
  EXPECT_TRUE(part.body == gz.substr(0, 10));
  auto plainPart = h.call("GET", "/assets/index-abc123.js", {{"Range", "bytes=-5"}});
  EXPECT_EQ(plainPart.status, 206);
  EXPECT_EQ(plainPart.header.Get("Content-Range"), fmt::format("bytes {}-{}/{}", js.size() - 5, js.size() - 1, js.size()));
  EXPECT_EQ(plainPart.body, js.substr(js.size() - 5));
  auto beyond = h.call("GET", "/assets/index-abc123.js", {{"Accept-Encoding", "gzip"}, {"Range", fmt::format("bytes={}-", gz.size())}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header.Get("Content-Range"), fmt::format("bytes */{}", gz.size()));

  // A copy the client holds is still good.
  auto fresh = h.call("GET", "/assets/index-abc123.js", {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_TRUE(fresh.body.empty());

  // A file the build left uncompressed goes out as it is.
  auto css = h.call("GET", "/assets/plain-abc123.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(css.body, "a{}");
  EXPECT_FALSE(css.header.Has("Content-Encoding"));

  // An independent client asking for compression decodes it to the file.
  std::string out = ui + "/curl-body", heads = ui + "/curl-head";
  std::string cmd = fmt::format("curl -sS --noproxy '*' --compressed -D '{}' -o '{}' 'http://{}/assets/index-abc123.js'", heads, out, h.hostport());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream bf(out, std::ios::binary), hf(heads, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(bf)), std::istreambuf_iterator<char>());
  std::string headText((std::istreambuf_iterator<char>(hf)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, js);
  EXPECT_TRUE(base::Contains(base::ToLower(headText), "content-encoding: gzip")) << headText;
  EXPECT_TRUE(base::Contains(base::ToLower(headText), fmt::format("content-length: {}", gz.size()))) << headText;
}


// The embedded console itself, from a started engine over its socket: curl,
// asking for compression as browsers do, gets every module of the first
// page gzipped and decodes it to the embedded file.
TEST(ConsoleServing, TheEmbeddedModulesGoOutCompressed) {
  engine::RegisterEmbeddedUI(Tree());
  Harness h({.socket = true});
  engine::RegisterEmbeddedUI(nullptr);
  h.start();
  std::string index = readAll(*Tree(), "index.html");
  std::regex ref(R"re("/(assets/[^"]+\.js)")re");
  std::string dir = tempDir("ui-curl");
  size_t modules = 0;
  for (std::sregex_iterator it(index.begin(), index.end(), ref), end; it != end; ++it, ++modules) {
    std::string name = (*it)[1];
    SCOPED_TRACE(name);
    std::string out = dir + "/body", heads = dir + "/head";
    std::string cmd = fmt::format("curl -sS --noproxy '*' --compressed -D '{}' -o '{}' 'http://{}/{}'", heads, out, h.hostport(), name);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream bf(out, std::ios::binary), hf(heads, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(bf)), std::istreambuf_iterator<char>());
    std::string headText = base::ToLower(std::string((std::istreambuf_iterator<char>(hf)), std::istreambuf_iterator<char>()));
    EXPECT_TRUE(body == Files().at(name));
    EXPECT_TRUE(base::Contains(headText, "content-encoding: gzip")) << headText;
    EXPECT_TRUE(base::Contains(headText, fmt::format("content-length: {}\r\n", Files().at(name + ".gz").size()))) << headText;
  }
  EXPECT_GT(modules, 0u);
}

}  // namespace
}  // namespace vellumar::webui
