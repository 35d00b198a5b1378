// Screenshot downloads, asset placement and icon checks, and the page check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/file.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"
#include "testutil/http_pool.h"
#include "testutil/shell.h"

namespace vellumar::cli {
namespace {

using testing::Reply;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a download that was never saved shows
// up as a mismatch with the expected text rather than as a crash.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MediaCommands : public testing::EngineCommandTest {};

// Builds a listing with n iPhone screenshots, s1 to sn, and one iPad screenshot, p1. Only s2
// carries a file_name, "sub/dir\x.png" once the JSON is decoded, which mixes both kinds of
// separator; the others must be named from their display type and position.
std::string previewLocalizations(int n) {
  std::string shots;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) shots += ",";
    shots += "{\"id\":\"s" + std::to_string(i) + "\"" + (i == 2 ? ",\"file_name\":\"sub/dir\\\\x.png\"" : "") + "}";
  }
  return R"({"data":{"localizations":[{"locale":"en-US","screenshot_sets":[{"display_type":"IPHONE_6_7","screenshots":[)" +
         shots + R"(]},{"display_type":"IPAD_PRO_3GEN_129","screenshots":[{"id":"p1"}]}]}]}})";
}

TEST_F(MediaCommands, PreviewDownloadsAtMostSixAtOnce) {
  fake.reply("GET /api/account/versions/V/localizations", 200, previewLocalizations(10));
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  bool released = false;
  // Makes a handler that holds its reply until six requests are in flight together, which proves
  // the downloads overlap without relying on timing. The wait lets go of the mutex so that the
  // other handlers can enter, and its five seconds keep a less parallel client from hanging: it
  // would then fail on the value of most.
  auto serve = [&](const std::string& id) {
    // id is copied because serve's parameter is gone when the handler runs; the counters and the
    // mutex are shared by reference and outlive the run.
    return [&, id](const httplib::Request&) {
      std::unique_lock lk(mu);
      most = std::max(most, ++inFlight);
      // Once set, released stays set. With 11 downloads in all, the five after the first six pass
      // straight through, as they could not gather six again.
      if (inFlight >= 6) released = true;
      cv.notify_all();
      cv.wait_for(lk, 5s, [&] { return released; });
      --inFlight;
      // Both failures carry the same message, so the error expected below does not depend on which
      // of the two the command meets first.
      if (id == "s3" || id == "s7") return Reply{404, R"({"code":"NOT_FOUND","error":"screenshot file missing","message":"screenshot file missing"})"};
      return Reply{200, "png:" + id};
    };
  };
  for (int i = 1; i <= 10; ++i) {
    std::string id = "s" + std::to_string(i);
    fake.on("GET /api/account/screenshots/" + id + "/file", serve(id));
  }
  fake.on("GET /api/account/screenshots/p1/file", serve("p1"));

  auto r = run({"preview", "--version", "V"});
  EXPECT_EQ(r.exit, 3) << r.err.message();
  EXPECT_EQ(r.err.message(), "screenshot file missing");
  // Fewer than six means the handlers timed out waiting for each other; more means the client went
  // over its limit.
  EXPECT_EQ(most, 6);
  // Every other download ran to its end.
  EXPECT_EQ(readAll("preview/en-US/IPHONE_6_7/IPHONE_6_7-1.png"), "png:s1");
  // The name from the engine is cut down to what follows the last separator, whether slash or
  // backslash.
  EXPECT_EQ(readAll("preview/en-US/IPHONE_6_7/x.png"), "png:s2");
  // The number is the position in the set, so the failed s3 and s7 leave gaps and s10 is still
  // saved as 10.
  EXPECT_EQ(readAll("preview/en-US/IPHONE_6_7/IPHONE_6_7-10.png"), "png:s10");
  EXPECT_EQ(readAll("preview/en-US/IPAD_PRO_3GEN_129/IPAD_PRO_3GEN_129-1.png"), "png:p1");
  EXPECT_FALSE(base::FileExists("preview/en-US/IPHONE_6_7/IPHONE_6_7-3.png"));
  EXPECT_EQ(count("GET /api/account/screenshots/s9/file"), 1);

  // Names from the engine never lead out of the output folder.
  fake.reply("GET /api/account/versions/T/localizations", 200,
             R"({"data":{"localizations":[{"locale":"..","screenshot_sets":[{"display_type":"../..","screenshots":[{"id":"s1","file_name":".."}]}]}]}})");
  // The locale "..", the display type "../.." and the file name ".." each become "_", which gives
  // inside/_/_/_. The handler of s1 from above answers at once here, because released is still
  // true.
  auto escaped = run({"preview", "T", "-o", "inside"});
  ASSERT_FALSE(escaped.err) << escaped.err.message();
  EXPECT_EQ(readAll("inside/_/_/_"), "png:s1");

  fake.reply("GET /api/account/versions/E/localizations", 200, R"({"data":{"localizations":[{"locale":"en-US"}]}})");
  // A locale without screenshot sets is a success with a count of zero, and nothing is created at
  // the output path.
  auto empty = run({"--json", "preview", "E", "-o", "out"});
  ASSERT_FALSE(empty.err) << empty.err.message();
  EXPECT_EQ(empty.out, "{\n  \"version_id\": \"E\",\n  \"out\": \"out\",\n  \"downloaded\": 0\n}\n");
  EXPECT_FALSE(base::FileExists("out"));
}

// The fields of one multipart request as the engine sees them.
struct Form {
  // A vector rather than a map, since the field "files" repeats and the order of the uploads is
  // compared too.
  std::vector<std::pair<std::string, std::string>> files;  // field, filename
  std::map<std::string, std::string> fields;
};

TEST_F(MediaCommands, PlacementSendsFilesOrJSON) {
  // The handler stays registered in the fake server, so it shares ownership of the form; each
  // request overwrites what the one before it left.
  auto form = std::make_shared<Form>();
  fake.on("POST /api/account/apps/A/assets/place", [form](const httplib::Request& req) {
    *form = Form{};
    // A part without a filename is taken as a plain field, and a part with one as an upload.
    for (const auto& [name, f] : req.files) {
      if (f.filename.empty()) form->fields[name] = f.content;
      else form->files.emplace_back(name, f.filename);
    }
    return Reply{200, R"({"data":{"placed":1}})"};
  });
  (void)base::WriteFile("a.png", "\x89PNG\r\n\x1a\n", 0644);
  (void)base::WriteFile("b.png", "\x89PNG\r\n\x1a\n", 0644);

  auto one = run({"asset", "place", "--app", "A", "--version", "V", "--file", "a.png"});
  ASSERT_FALSE(one.err) << one.err.message();
  // A single file travels under the field "file"; two or more, as in the next run, each travel
  // under "files".
  EXPECT_EQ(form->files, (std::vector<std::pair<std::string, std::string>>{{"file", "a.png"}}));
  EXPECT_EQ(form->fields, (std::map<std::string, std::string>{{"version_id", "V"}}));

  // One --file flag is followed by two names, so b.png has to be picked up as a further file. The
  // blank in "x1, x2" is dropped before sending, and the custom page takes the place of version_id
  // in the form.
  auto two = run({"asset", "place", "--app", "A", "--custom-page", "P", "--file", "a.png", "b.png", "--asset-ids",
                  "x1, x2", "--replace", "--slot", "header"});
  ASSERT_FALSE(two.err) << two.err.message();
  EXPECT_EQ(form->files, (std::vector<std::pair<std::string, std::string>>{{"files", "a.png"}, {"files", "b.png"}}));
  EXPECT_EQ(form->fields, (std::map<std::string, std::string>{
                              {"asset_ids", "x1,x2"}, {"custom_page_id", "P"}, {"replace", "true"}, {"slot_type", "header"}}));

  // A file that cannot be opened sends nothing.
  size_t before = fake.requests().size();
  // a.png exists and gone.png does not, so the failure has to be found before the first request
  // goes out, not while the files are being sent.
  auto missing = run({"asset", "place", "--app", "A", "--version", "V", "--files", "a.png,gone.png"});
  EXPECT_NE(missing.exit, 0);
  EXPECT_EQ(fake.requests().size(), before);
}

// Icons written by Python (zlib and struct only), as an image tool writes
// them: 8-bit RGB, 8-bit RGBA and 16-bit RGBA PNGs. Each spec is "path w h
// kind"; one interpreter writes them all.
void writePNGs(const std::vector<std::string>& specs) {
  // The script sits in single quotes for the shell and therefore uses only double quotes itself.
  // Each row starts with a zero filter byte. The suffix "-hole" changes the last byte of the last
  // pixel to 0xfe, so for rgba16 that alpha is 0xfffe, one step below opaque, and a check of the
  // high byte alone would miss it.
  std::string cmd =
      "python3 -c 'import sys,zlib,struct\n"
      "def chunk(t,d): return struct.pack(\">I\",len(d))+t+d+struct.pack(\">I\",zlib.crc32(t+d)&0xffffffff)\n"
      "a=sys.argv[1:]\n"
      "for i in range(0,len(a),4):\n"
      "  p,w,h,k=a[i],int(a[i+1]),int(a[i+2]),a[i+3]\n"
      "  depth,ctype,px={\"rgb\":(8,2,b\"\\x10\\x20\\x30\"),\"rgba\":(8,6,b\"\\x10\\x20\\x30\\xff\"),"
      "\"rgba16\":(16,6,b\"\\x00\\x10\\x00\\x20\\x00\\x30\\xff\\xff\")}[k.replace(\"-hole\",\"\")]\n"
      "  rows=[b\"\\x00\"+px*w for _ in range(h)]\n"
      "  if k.endswith(\"-hole\"):\n"
      "    last=bytearray(rows[-1]); last[-1]=0xfe; rows[-1]=bytes(last)\n"
      "  open(p,\"wb\").write(b\"\\x89PNG\\r\\n\\x1a\\n\"+chunk(b\"IHDR\",struct.pack(\">IIBBBBB\",w,h,depth,ctype,0,0,0))"
      "+chunk(b\"IDAT\",zlib.compress(b\"\".join(rows)))+chunk(b\"IEND\",b\"\"))'";
  // Specs are appended unquoted so that the shell splits each into the four arguments the script's
  // loop steps over. Paths must therefore hold no blanks or shell characters.
  for (const auto& s : specs) cmd += " " + s;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(MediaCommands, IconCheck) {
  SKIP_WITHOUT_POSIX_SHELL();
  writePNGs({"good.png 1024 1024 rgba", "small.png 512 512 rgb", "wide.png 1000 1024 rgb", "hole.png 64 64 rgba16-hole"});
  (void)base::WriteFile("text.png", "not an image at all", 0644);
  struct Case {
    const char* file;
    int exit;
    // Searched for as a part of the printed report, so a case can pin down just the lines it is
    // about.
    std::string out;
  };
  std::vector<Case> cases = {
      {"good.png", 0,
       "{\n  \"file\": \"good.png\",\n  \"format\": \"png\",\n  \"width\": 1024,\n  \"height\": 1024,\n  \"opaque\": true,\n  \"issues\": []\n}\n"},
      {"small.png", 2, "\"opaque\": true,\n  \"issues\": [\n    \"App Store 图标尺寸必须为 1024x1024\"\n  ]\n}"},
      {"wide.png", 2, "\"issues\": [\n    \"App 图标必须为正方形\",\n    \"App Store 图标尺寸必须为 1024x1024\"\n  ]"},
      {"hole.png", 2,
       "\"opaque\": false,\n  \"issues\": [\n    \"App Store 图标尺寸必须为 1024x1024\",\n"
       "    \"App Store 图标不能包含透明像素（alpha 必须全为不透明）\"\n  ]"},
  };
  for (const auto& c : cases) {
    // Even with --quiet the report is printed, and it is printed for failing icons as well as for
    // good ones.
    auto r = run({"--quiet", "asset", "icon", c.file});
    EXPECT_EQ(r.exit, c.exit) << c.file << ": " << r.err.message();
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.file << ": " << r.out;
  }
  // A file that is no picture gives only an error and leaves standard output empty, unlike an icon
  // that was read but broke a rule.
  auto bad = run({"asset", "icon", "text.png"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(base::HasPrefix(bad.err.message(), "无法识别的图片: ")) << bad.err.message();
  EXPECT_EQ(bad.out, "");
  auto wide = run({"asset", "icon", "wide.png"});
  EXPECT_EQ(wide.err.message(), "图标校验失败: App 图标必须为正方形; App Store 图标尺寸必须为 1024x1024");
  auto missing = run({"asset", "icon", "none.png"});
  EXPECT_EQ(missing.exit, 2);
}

// A public page server: /ok refuses HEAD and answers GET, /slow never
// answers within the probe's limit.
class PageServer {
 public:
  PageServer() {
    testutil::UseTestDefaults(srv_, CPPHTTPLIB_THREAD_POOL_COUNT);
    // httplib routes HEAD requests to the GET handlers too, so this one handler sees both methods
    // and has to tell them apart itself.
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block; /slow takes the same mutex again below and would
        // otherwise block on itself.
        std::lock_guard lk(mu_);
        seen_.push_back(req.method + " " + req.path);
      }
      if (req.path == "/slow") {
        std::unique_lock lk(mu_);
        // Waiting releases the mutex, so seen() and other requests go on meanwhile. It ends when
        // the destructor sets done_, or after ten seconds.
        cv_.wait_for(lk, 10s, [this] { return done_; });
        res.status = 200;
        return;
      }
      if (req.method == "HEAD") {
        res.status = 405;
        // For HEAD the length header is sent without the body, so a probe that waited for these
        // 10000 bytes would stall.
        res.set_content(std::string(10000, 'x'), "text/plain");
        return;
      }
      res.status = req.path == "/ok" ? 200 : 404;
      res.set_content("<html>page</html>", "text/html");
    });
    // The port is bound before the thread starts, so port_ is final by the time url() can be
    // called.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!srv_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // done_ must be set and announced before the server is stopped and joined; otherwise a handler
  // still held in /slow would keep the join waiting for the rest of its ten seconds.
  ~PageServer() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::string> seen_;
};

TEST_F(MediaCommands, PageCheckProbesEveryAddress) {
  PageServer pages;
  auto ok = run({"page-test", "check", "--url", pages.url("/ok")});
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(pages.seen(), (std::vector<std::string>{"HEAD /ok", "GET /ok"}));
  // The latency differs from run to run, so the output is compared in two pieces, one on either
  // side of that number.
  EXPECT_NE(ok.out.find("[\n  {\n    \"url\": \"" + pages.url("/ok") + "\",\n    \"latency_ms\": "), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find(",\n    \"ok\": true,\n    \"status\": 200\n  }\n]\n"), std::string::npos)
      << ok.out;

  fake.reply("GET /api/account/apps/A/custom-pages", 200,
             R"({"data":[{"id":"p1","url":")" + pages.url("/slow") + R"("},{"id":"p2","product_page_url":")" +
                 pages.url("/missing") + R"("},{"id":"p3"}]})");
  // The subcommand may be left out. The limit of 300ms is far below the ten seconds for which
  // /slow holds a request, so that probe has to time out.
  auto mixed = run({"page-test", "--app", "A", "--timeout", "300ms", "--url", pages.url("/ok")});
  EXPECT_EQ(mixed.exit, 2);
  EXPECT_EQ(mixed.err.message(), "部分页面不可访问");
  auto printed = json::Parse(mixed.out);
  ASSERT_TRUE(printed.ok()) << mixed.out;
  ASSERT_TRUE(printed->isArray());
  const auto& recs = *printed->asArray();
  // Three records: the --url address first, then p1 and p2 in listing order, whose addresses sit
  // under different keys. p3 has no address and is dropped without an error.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(*recs[0].find("status")->asInt64(), 200);
  EXPECT_FALSE(*recs[1].find("ok")->asBool());
  EXPECT_NE(recs[1].find("error"), nullptr);
  // A page that gave no answer has an error and no status, while the 404 of the next record is an
  // answer and keeps its status.
  EXPECT_EQ(recs[1].find("status"), nullptr);
  EXPECT_EQ(*recs[2].find("status")->asInt64(), 404);

  fake.reply("GET /api/account/apps/B/custom-pages", 200, R"({"data":[{"id":"p1"}]})");
  // Having no address to probe is a success: a sentence in plain output, and an empty array with
  // --json so that scripts can still parse it.
  auto none = run({"page-test", "run", "B"});
  ASSERT_FALSE(none.err) << none.err.message();
  EXPECT_EQ(none.out, "没有可测试的页面 URL\n");
  auto noneJSON = run({"--json", "page-test", "B"});
  EXPECT_EQ(noneJSON.out, "[]\n");
}

}  // namespace
}  // namespace vellumar::cli
