// The embedded console tree: complete, self-consistent and served with the
// content types the browser needs for modules.
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "net/http.h"

namespace vellumar::webui {
namespace {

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
  // The entry, preloaded beside the one module of the libraries and the
  // widget kit and the bundler's runtime, and one style sheet: what the
  // first page needs comes in four requests. The page preloads and starts
  // the modules itself, once the shell's static frame is on its way.
  auto named = [&](const std::string& prefix) {
    return std::ranges::count_if(modules, [&](const std::string& m) { return m.starts_with("assets/" + prefix + "-"); });
  };
  EXPECT_EQ(named("index"), 1);
  EXPECT_GE(named("vendor"), 1);
  // The bundler's module runtime comes in a chunk of its own once lazy pages
  // share modules with the entry.
  EXPECT_LE(named("rolldown-runtime"), 1);
  EXPECT_EQ(modules.size(), 1u + named("vendor") + named("rolldown-runtime"));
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
  std::string entry;
  std::string index = readAll(*tree, "index.html");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re("/(assets/index-[^"]+\.js)")re")));
  entry = readAll(*tree, m[1].str());
  for (const char* lang : {"en", "zh-CN"}) {
    // Loaded on demand, by a path relative to the entry module.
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

}  // namespace
}  // namespace vellumar::webui
