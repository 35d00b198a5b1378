/*
 * Exercises the file server through in-process requests, against a real folder on disk and against
 * an in-memory tree. The fixture builds a small site with a secret file beside it, and the tests
 * then check types, ranges, conditionals, redirects and confinement to the root. Several tests add
 * links, pipes or a rebuilt folder to that tree before asking again.
 */
#include "net/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vellumar::net {
namespace {

std::string tempDir(const std::string& name) {
  const char* base = std::getenv("VELLUMAR_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  ::mkdir(root.c_str(), 0700);
  // The process id keeps test programs running at the same time apart; what an earlier process
  // with the same id left is removed first.
  std::string dir = root + "/" + name + "-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

void writeFile(const std::string& path, const std::string& data) {
  // Binary mode keeps the byte counts exact, and the stream closes on return, so the data is
  // written out before a request reads it.
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// SetUp runs before each test, so changes one test makes to the tree do not reach the next. The
// served root is "dist", one level below top, which leaves room for a file that must stay out of
// reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = tempDir("fileserver");
    root = top + "/dist";
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/assets").c_str(), 0700);
    writeFile(root + "/index.html", "<!doctype html><p>console</p>");
    writeFile(root + "/assets/app-1a2b.js", "console.log('hi')");
    writeFile(root + "/logo.svg", "<svg/>");
    // 1 MiB plus 3 bytes does not fit the 64 KiB copy buffer, so the reply takes at least 17
    // reads, and "END" falls in the last one.
    writeFile(root + "/data.bin", std::string(1 << 20, 'q') + "END");
    writeFile(top + "/secret.txt", "top secret");
#ifndef _WIN32  // no symbolic links there; the case then sees a plain miss
    (void)::symlink((top + "/secret.txt").c_str(), (root + "/leak.txt").c_str());
#endif
    handler = FileServer(DirFS(root));
  }
  InProcessReply get(const std::string& target, const HeaderMap& h = {}, const std::string& method = "GET") {
    return ServeInProcess(handler, method, target, h);
  }
  std::string top, root;
  Handler handler;
};

TEST_F(FileServerTest, ServesFilesWithTypesFromExtensions) {
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {{"/assets/app-1a2b.js", "text/javascript; charset=utf-8", "console.log('hi')"},
               {"/logo.svg", "image/svg+xml", "<svg/>"},
               {"/", "text/html; charset=utf-8", "<!doctype html><p>console</p>"}};
  for (const auto& c : cases) {
    auto rep = get(c.target);
    EXPECT_EQ(rep.status, 200) << c.target;
    EXPECT_EQ(rep.header.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(rep.body, c.body) << c.target;
    EXPECT_EQ(rep.header.Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(rep.header.Get("Last-Modified").empty());
  }
  auto big = get("/data.bin");
  // A size that matches shows the copy loop went on past its first buffer and stopped at the end.
  EXPECT_EQ(big.body.size(), (1u << 20) + 3);
  EXPECT_EQ(big.header.Get("Content-Length"), std::to_string((1 << 20) + 3));
}

TEST_F(FileServerTest, RangesAndConditionals) {
  // The file is the 17 bytes of "console.log('hi')", at positions 0 to 16. That makes "bytes=17-"
  // the first start out of range, and 10 the position of the "g". A null body means the error text
  // is not compared.
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {{"bytes=0-4", 206, "bytes 0-4/17", "conso"},
               {"bytes=-2", 206, "bytes 15-16/17", "')"},
               {"bytes=12-", 206, "bytes 12-16/17", "'hi')"},
               {"bytes=10-999", 206, "bytes 10-16/17", "g('hi')"},
               {"bytes=0-1,3-4", 200, "", "console.log('hi')"},
               {"bytes=17-", 416, "bytes */17", nullptr},
               {"bytes=5-2", 416, "bytes */17", nullptr},
               {"pages=1", 416, "bytes */17", nullptr}};
  for (const auto& c : cases) {
    HeaderMap h;
    h.Set("Range", c.range);
    auto rep = get("/assets/app-1a2b.js", h);
    EXPECT_EQ(rep.status, c.status) << c.range;
    EXPECT_EQ(rep.header.Get("Content-Range"), c.contentRange) << c.range;
    if (c.body) {
      EXPECT_EQ(rep.body, c.body) << c.range;
    }
  }
  auto first = get("/logo.svg");
  HeaderMap h;
  // Sending back the server's own date tests the equal case, which must count as unchanged.
  h.Set("If-Modified-Since", first.header.Get("Last-Modified"));
  auto again = get("/logo.svg", h);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  HeaderMap old;
  old.Set("If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(get("/logo.svg", old).status, 200);
  HeaderMap stale;
  // The file was written just now, so it is newer than 2001 and the precondition fails.
  stale.Set("If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(get("/logo.svg", stale).status, 412);
}

TEST_F(FileServerTest, RedirectsAndMisses) {
  auto idx = get("/index.html");
  EXPECT_EQ(idx.status, 301);
  // ServeFile passes "./" and the client sees it resolved against the request path.
  EXPECT_EQ(idx.header.Get("Location"), "/");
  auto dir = get("/assets");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header.Get("Location"), "/assets/");
  EXPECT_EQ(get("/assets/").status, 404);  // no index.html there, and no listing
  EXPECT_EQ(get("/nope.js").status, 404);
  auto head = get("/logo.svg", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length of "<svg/>": HEAD announces the size GET would send.
  EXPECT_EQ(head.header.Get("Content-Length"), "6");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(FileServerTest, NothingOutsideTheTreeIsReachable) {
  // The link is absolute, so on Linux the path check has to turn it down after the kernel's
  // confined walk gives up.
  EXPECT_EQ(get("/leak.txt").status, 404);  // symbolic link leading out
  auto fs = DirFS(root);
  // These fail on the form of the name alone; "assets/" is refused for its trailing slash although
  // the folder exists.
  for (const char* name : {"../secret.txt", "assets/../../secret.txt", "..", "/etc/passwd", "a\\b", "assets/"}) {
    EXPECT_FALSE(fs->Stat(name).exists) << name;
    EXPECT_FALSE(fs->Open(name).ok()) << name;
  }
  // Even a request that got past the router's checks cannot climb out.
  Request r;
  r.Method = "GET";
  r.Path = "/x";
  ResponseRecorder rec;
  ServeFile(rec, r, *fs, "../secret.txt");
  // 400 rather than 404 shows that the name was rejected before a lookup.
  EXPECT_EQ(rec.Code(), 400);
}

// Links that stay inside the tree are served, relative or absolute, as
// are links to folders; a named pipe is no file and holds nothing up.
TEST_F(FileServerTest, LinksInsideTheTreeAreServedAndPipesAreNot) {
#ifdef _WIN32
  GTEST_SKIP() << "makes symbolic links and a FIFO, which Windows does not have";
#else
  ASSERT_EQ(::symlink("assets/app-1a2b.js", (root + "/rel.js").c_str()), 0);
  // An absolute link is not followed by the confined walk even when it leads back inside, so this
  // one covers the fallback through the real path.
  ASSERT_EQ(::symlink((root + "/assets/app-1a2b.js").c_str(), (root + "/abs.js").c_str()), 0);
  ASSERT_EQ(::symlink("assets", (root + "/more").c_str()), 0);
  ASSERT_EQ(::symlink("../secret.txt", (root + "/up.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.js").c_str(), 0600), 0);
  for (const char* path : {"/rel.js", "/abs.js", "/more/app-1a2b.js"}) {
    auto rep = get(path);
    EXPECT_EQ(rep.status, 200) << path;
    EXPECT_EQ(rep.body, "console.log('hi')") << path;
  }
  EXPECT_EQ(get("/up.txt").status, 404);
  // Nothing writes to the pipe, so a blocking open for reading would hang the test here.
  EXPECT_EQ(get("/pipe.js").status, 404);
  auto fs = DirFS(root);
  EXPECT_FALSE(fs->Stat("pipe.js").exists);
  EXPECT_TRUE(fs->Stat("more").dir);
  // 17 is the size of the script the link points to: Stat describes the target, not the link.
  EXPECT_EQ(fs->Stat("abs.js").size, 17);
#endif
}

// The folder is read afresh: a console built anew, even into a folder
// made anew at the same path, is what the next request gets.
TEST_F(FileServerTest, AFolderMadeAnewIsServedAfresh) {
  // This request also makes the tree open and keep its root descriptor, which the steps below turn
  // stale.
  EXPECT_EQ(get("/assets/app-1a2b.js").status, 200);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The kept descriptor now refers to a deleted folder and the path cannot be reopened, so the
  // lookup ends as a miss.
  EXPECT_EQ(get("/assets/app-1a2b.js").status, 404);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/assets").c_str(), 0700), 0);
  writeFile(root + "/assets/app-9z.js", "built again");
  // The stale descriptor misses first; the second pass opens the new folder at the same path and
  // finds the file.
  auto rep = get("/assets/app-9z.js");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "built again");
}

TEST(MemFS, ServesAnInMemoryTree) {
  // Static because MemFS keeps a view, and the string must outlive the tree.
  static const std::string js = "export const x = 1;";
  auto fs = MemFS({{"index.html", "<html>mem</html>"}, {"assets/a.js", js}});
  EXPECT_TRUE(fs->Stat("assets").dir);
  // Part of a folder's name is not a folder, though "assets/a.js" starts with the same letters.
  EXPECT_FALSE(fs->Stat("asset").exists);
  auto h = FileServer(fs);
  auto rep = ServeInProcess(h, "GET", "/assets/a.js");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, js);
  EXPECT_EQ(rep.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(rep.header.Get("Last-Modified").empty());  // an embedded tree has no times
  EXPECT_EQ(ServeInProcess(h, "GET", "/").body, "<html>mem</html>");
  HeaderMap range;
  // "export " fills positions 0 to 6, so 7 to 11 is "const"; ranges work without modification
  // times as long as no If-Range is sent.
  range.Set("Range", "bytes=7-11");
  auto part = ServeInProcess(h, "GET", "/assets/a.js", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "const");
}

}  // namespace
}  // namespace vellumar::net
