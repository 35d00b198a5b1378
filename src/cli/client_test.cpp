/*
 * Exercises the engine client end to end: a client from newClient sends real HTTP requests to a
 * server on loopback, and the tests check both what arrived there and what came back. Most tests
 * script a route on the fixture's FakeEngine, make one call, then read the raw data or pass the
 * error through classifyRemote and ExitCode, so that the exit code a user would get is pinned too.
 * Malformed headers and paced event streams come from RawReplyServer and EventEngine instead. The
 * settings in opts and the environment are shared by the whole process, which is why the fixture
 * resets them before each test. Handlers run on server threads, so what they record for the test
 * body is guarded by a mutex.
 */
#include "cli/client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/sysmacros.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/env_testutil.h"
#include "cli/fake_engine_testutil.h"
#include "cli/options.h"
#include "cli/store_util.h"
#include "testutil/posix_only.h"
#include "testutil/raw_reply_server.h"
#include "testutil/temp_dir.h"

namespace vellumar::cli {
namespace {

using testing::FakeEngine;
using testing::Reply;

// The root is made once per process and each name gets a folder below it, so two tests that pass
// the same name would share files.
std::string tmpDir(const std::string& name) {
  // Fresh each run (see NewTestDir), made on first use.
  static const std::string root = testutil::NewTestDir("cli_client");
  std::string d = root + "/" + name;
  // ensureParent makes the folder that holds the given path, so a made-up child "x" is appended to
  // have d itself created. An error converts to true, hence EXPECT_FALSE.
  EXPECT_FALSE(ensureParent(d + "/x"));
  return d;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists. Binary mode keeps line ends from being translated on Windows.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Base of the tests that need an engine. GoogleTest builds a new fixture object for each test, so
// routes and recorded requests in the fake never carry over, unlike opts and the environment.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // newClient and the request headers take values from the global opts, so an Engine or
    // FallbackAccount left by an earlier test would change the outcome of the next one.
    opts = Options{};
    ::unsetenv("VELLUMAR_ENGINE");
    ::unsetenv("BRINDLECART_ENGINE");
  }
  FakeEngine fake;
};

// Adds one stronger source of the address at a time without removing the weaker ones, so each
// expectation also proves the precedence: built-in, BRINDLECART_ENGINE, VELLUMAR_ENGINE,
// opts.Engine, then the argument.
TEST_F(ClientTest, AddressChoiceAndSlashes) {
  EXPECT_EQ(newClient("", "").Base, "http://127.0.0.1:8480");
  ::setenv("BRINDLECART_ENGINE", " http://old:1 ", 1);
  EXPECT_EQ(newClient("", "").Base, " http://old:1 ");  // untrimmed, as it stands
  ::setenv("VELLUMAR_ENGINE", "http://new:2", 1);
  EXPECT_EQ(newClient("", "").Base, "http://new:2");
  opts.Engine = "http://opt:3/";
  EXPECT_EQ(newClient("", "").Base, "http://opt:3");
  EXPECT_EQ(newClient("http://flag:4///", "").Base, "http://flag:4");

  fake.reply("GET /api/health", 200, R"({"data":{"status":"ok"}})");
  auto c = newClient(fake.url() + "//", "");
  auto raw = c.Do("GET", "/api/health");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(*raw, R"({"status":"ok"})");
  // The base was given with "//" at its end, so a slash that survived would show up here as
  // "//api/health" or longer.
  EXPECT_EQ(fake.lines().back(), "GET /api/health");
}

// Covers how Do tells success from failure. A 2xx status alone is not enough, as the body must
// also be a JSON envelope; for error statuses the message comes from the envelope, the trimmed
// text or the bare status, in that order.
TEST_F(ClientTest, ReplyEnvelopes) {
  fake.reply("GET /plain", 200, "not json");
  fake.reply("GET /empty", 200, "");
  fake.reply("GET /nodata", 200, R"({"ok":true})");
  fake.reply("GET /nulldata", 200, R"({"data":null})");
  fake.reply("GET /msg404", 404, R"({"code":"NOT_FOUND","error":"  ","message":"cert gone"})");
  fake.reply("GET /empty500", 500, "");
  fake.reply("GET /text502", 502, "  bad gateway \n");
  // 33 MiB is 34603008 bytes, 1 MiB above kMaxReplyBytes (33554432).
  fake.reply("GET /big", 200, std::string(33u << 20, 'x'));
  auto c = newClient(fake.url(), "");

  auto r = c.Do("GET", "/plain");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "HTTP 200: not json");
  // An unreadable body under status 200 exits with 1, not with the 9 that the 502 further down
  // gives.
  EXPECT_EQ(ExitCode(classifyRemote(r.error())), 1);
  r = c.Do("GET", "/empty");
  EXPECT_EQ(r.error().message(), "HTTP 200: ");
  r = c.Do("GET", "/nodata");
  ASSERT_TRUE(r.ok());
  // An envelope without data is a success with nothing in it, so callers must expect an empty
  // string from a good reply.
  EXPECT_EQ(*r, "");
  r = c.Do("GET", "/nulldata");
  ASSERT_TRUE(r.ok());
  // Holds a value beforehand to show that decodeData leaves its target alone for null data, rather
  // than resetting it.
  json::Value untouched = "keep";
  EXPECT_FALSE(decodeData(*r, untouched));
  EXPECT_EQ(untouched, json::Value("keep"));

  r = c.Do("GET", "/msg404");
  ASSERT_FALSE(r.ok());
  auto api = asAPIError(r.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "NOT_FOUND");
  EXPECT_EQ(api->Message, "cert gone");  // a blank error gives way to the message
  r = c.Do("GET", "/empty500");
  EXPECT_EQ(r.error().message(), "HTTP 500");
  r = c.Do("GET", "/text502");
  EXPECT_EQ(asAPIError(r.error())->Message, "bad gateway");
  EXPECT_EQ(ExitCode(classifyRemote(r.error())), 9);

  r = c.Do("GET", "/big");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("reply body exceeds 33554432 bytes"), std::string::npos) << "a reply past the cap fails whole";
  // The error must not drag the oversized body along; a short message shows that the text was left
  // out.
  EXPECT_LT(r.error().message().size(), 200u);
}

// Calls the decoder directly to pin the order of its sources: a non-blank error, then message,
// then the whole body when neither can be used.
TEST_F(ClientTest, DecodeAPIErrorPrefersErrorThenMessage) {
  EXPECT_EQ(decodeAPIError(400, R"({"code":"X","error":"e","message":"m"})").Message, "e");
  EXPECT_EQ(decodeAPIError(400, R"({"error":" ","message":"m"})").Message, "m");
  EXPECT_EQ(decodeAPIError(400, R"({"code":5})").Message, R"({"code":5})");  // wrong shape: the text
  EXPECT_EQ(decodeAPIError(400, R"({"other":1})").Message, R"({"other":1})");
}

// Checks what goes out on the wire: the body's encoding, its content type, and where the fallback
// account is taken from.
TEST_F(ClientTest, JSONBodyAndFallbackHeader) {
  fake.reply("POST /api/thing", 200, R"({"data":{"ok":true}})");
  auto c = newClient(fake.url(), "");
  c.FallbackAccount = "  ";
  opts.FallbackAccount = "  fb@example.com ";
  json::Object body;
  body["name"] = "x<y";
  ASSERT_TRUE(c.Do("POST", "/api/thing", json::Value(body)).ok());
  ASSERT_TRUE(c.Do("POST", "/api/thing").ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"name":"x\u003cy"})");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].fallbackHeader, "fb@example.com");
  EXPECT_EQ(reqs[1].body, "");
  // Without a body no content type may be claimed, even for a POST.
  EXPECT_EQ(reqs[1].contentType, "");
  opts.FallbackAccount.clear();
  c.FallbackAccount.clear();
  ASSERT_TRUE(c.Do("POST", "/api/thing").ok());
  EXPECT_EQ(fake.requests().back().fallbackHeader, "");
}

TEST_F(ClientTest, DownloadWritesOnlyOnSuccess) {
  // 3 MiB is above kMaxDownloadErrorBytes (1 MiB), which limits error replies only; a good
  // download of this size has to arrive whole. The handler captures the string by reference, so it
  // must outlive the requests.
  std::string big(3u << 20, 'b');
  fake.on("GET /api/files/f1/download", [&](const httplib::Request&) {
    return Reply{200, big, {{"X-P12-Password", "pw123"}}};
  });
  fake.reply("GET /api/files/missing/download", 404, R"({"code":"NOT_FOUND","error":"file not found"})");
  auto c = newClient(fake.url(), "");
  std::string dir = tmpDir("download");
  // The folder "sub" does not exist yet, so the download has to create the parents of its
  // destination.
  std::string dest = dir + "/sub/out.bin";
  auto pw = c.download("/api/files/f1/download", dest);
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(*pw, "pw123");
  EXPECT_EQ(readAll(dest), big);
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  // Only the owner may read or write the result.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  std::string keep = dir + "/keep.bin";
  std::ofstream(keep) << "old";
  auto err = c.download("/api/files/missing/download", keep);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ExitCode(classifyRemote(err.error())), 3);
  EXPECT_EQ(readAll(keep), "old");  // an error reply leaves the file alone
  // A success replaces what stands there (also on Windows, where a plain
  // rename onto an existing file fails).
  auto over = c.download("/api/files/f1/download", keep);
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(readAll(keep), big);
  over = c.download("/api/files/f1/download", keep);
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(readAll(keep), big);

  // An empty destination writes download.bin in the working folder.
  char old[4096];
  // The working folder belongs to the whole process. It is put back before the result of the
  // download is asserted, so a failed download cannot leave later tests running in this folder.
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto again = c.download("/api/files/f1/download", "");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(readAll(dir + "/download.bin"), big);
}

// What stands at the output path stays what it is: a link keeps pointing at
// the (new) file, a FIFO is written into rather than replaced.
TEST_F(ClientTest, DownloadKeepsLinksAndSpecialFilesInPlace) {
  // Skips at run time, while the #ifndef below is needed as well because symlink, mkfifo and poll
  // would not compile on Windows.
  SKIP_ON_WINDOWS("makes symbolic links and a FIFO");
#ifndef _WIN32
  // Larger than the 64 KiB a Linux pipe holds by default, so the write into the FIFO can finish
  // only while somebody is reading.
  std::string body(300000, 'n');
  fake.on("GET /api/files/f1/download", [&](const httplib::Request&) { return Reply{200, body, {}}; });
  auto c = newClient(fake.url(), "");
  std::string dir = tmpDir("download-targets");

  std::string real = dir + "/real.bin", link = dir + "/link.bin";
  std::ofstream(real) << "old";
  // The link's text is relative, so it is resolved against the folder of the link and not against
  // the working folder.
  ASSERT_EQ(::symlink("real.bin", link.c_str()), 0);
  ASSERT_TRUE(c.download("/api/files/f1/download", link).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(readAll(real), body);

  std::string dangling = dir + "/dangling.bin";
  // Neither the target nor its folder "made" exists. The download has to follow the link, create
  // the folder and put the file there, leaving the link as it was.
  ASSERT_EQ(::symlink("made/later.bin", dangling.c_str()), 0);
  ASSERT_TRUE(c.download("/api/files/f1/download", dangling).ok());
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readAll(dir + "/made/later.bin"), body);

  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader waits for the writer's end of the stream, at most 20 s.
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets this open return although no writer is there yet; a blocking open would wait
  // here for a download that has not started.
  ASSERT_GE(rfd, 0);
  std::string got;
  // Reading must happen on another thread, because the download blocks as soon as the pipe is
  // full.
  std::thread reader([&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      // Polling comes before the read because a read on a FIFO without a writer returns 0, which
      // would pass for the end of the stream. The 100 ms limit brings the loop back to check its
      // deadline.
      pollfd p{rfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(rfd, buf, sizeof buf);
      // A negative result, such as EAGAIN, matches neither branch and simply leads to another
      // poll.
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else if (n == 0) break;  // the writer has come and gone
    }
    ::close(rfd);
  });
  auto r = c.download("/api/files/f1/download", fifo);
  // The join has to come before any ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable terminates the process. It also makes got ready to be read here.
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced by a file";
  EXPECT_EQ(got, body);

  // A folder as destination is refused with a clear error instead of being replaced or written
  // below.
  auto intoDir = c.download("/api/files/f1/download", dir);
  ASSERT_FALSE(intoDir.ok());
  EXPECT_TRUE(base::Contains(intoDir.error().message(), "is a directory")) << intoDir.error().message();
  // Looks through both folders that received files, after successes and a failure, for temporary
  // files whose names contain ".part-".
  for (const auto& sub : {dir, dir + "/made"})
    for (const auto& e : std::filesystem::directory_iterator(sub))
      EXPECT_FALSE(base::Contains(e.path().filename().string(), ".part-")) << "left behind: " << e.path();
#endif
}

// A device that refuses the bytes fails the download; the device node stays.
TEST_F(ClientTest, DownloadIntoAFullDeviceFails) {
  SKIP_ON_WINDOWS("makes a device node");
#ifndef _WIN32
  std::string dir = tmpDir("download-device");
  std::string dev = dir + "/full";
  // A node of the system's "full" device of our own, so nothing under /dev
  // is at stake should the download ever replace it.
  ::unlink(dev.c_str());
  // Making a device node usually needs root, so an ordinary run skips the rest of this test.
  if (::mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
  fake.on("GET /api/files/f1/download", [&](const httplib::Request&) { return Reply{200, "payload", {}}; });
  auto c = newClient(fake.url(), "");
  auto r = c.download("/api/files/f1/download", dev);
  ASSERT_FALSE(r.ok()) << "the download reported success";
  // The engine's reply was fine, so the error has to come from the local write, and it names the
  // path and the system's reason.
  EXPECT_EQ(r.error().message(), "write " + dev + ": no space left on device");
  EXPECT_NE(ExitCode(classifyRemote(r.error())), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ::unlink(dev.c_str());
#endif
}

// A reply whose length cannot be read is no success, neither as JSON nor
// as a download.
TEST_F(ClientTest, AReplyLengthThatOverflowsFails) {
  std::string dir = tmpDir("download-overflow");
  // The length is above 18446744073709551615, the largest unsigned 64-bit value. The body is a
  // valid envelope, so nothing but the length can make the call fail.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\nConnection: close\r\n\r\n{\"data\":{}}";
  {
    testutil::RawReplyServer srv(reply);
    auto c = newClient(srv.BaseURL(), "");
    auto r = c.Do("GET", "/x");
    // The streamed *r is evaluated only when the assertion fails, that is when there is a value to
    // print.
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_NE(ExitCode(classifyRemote(r.error())), 0);
  }
  {
    testutil::RawReplyServer srv(reply);
    auto c = newClient(srv.BaseURL(), "");
    auto r = c.download("/x", dir + "/out.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Contains(r.error().message(), "Content-Length")) << r.error().message();
    EXPECT_NE(ExitCode(classifyRemote(r.error())), 0);
    struct stat st {};
    EXPECT_NE(::stat((dir + "/out.bin").c_str(), &st), 0) << "nothing is written";
  }
}

TEST_F(ClientTest, MultipartStreamsFilesAndFields) {
  SKIP_ON_WINDOWS("its file name holds a double quote, which no Windows name may");
  std::string dir = tmpDir("multipart");
  std::ofstream(dir + "/a.ipa", std::ios::binary) << std::string(200000, 'A');
  // A raw double quote would end the filename parameter of the part's header early; both parts
  // must still arrive in readable form.
  std::ofstream(dir + "/b\"q.p12", std::ios::binary) << "BBB";
  struct Got {
    std::vector<std::string> names, filenames, types;
    std::map<std::string, std::string> fields;
    size_t sizeA = 0;
    std::string ctype;
  } got;
  // The handler fills got on a server thread and the test reads it, so both sides take this lock.
  std::mutex mu;
  fake.on("POST /api/files", [&](const httplib::Request& req) {
    std::lock_guard lk(mu);
    got.ctype = req.get_header_value("Content-Type");
    for (const auto& [name, f] : req.files) {
      // A part without a file name is a text field; the others are files. That is how the two
      // kinds are told apart on the server.
      if (f.filename.empty()) { got.fields[name] = f.content; continue; }
      got.names.push_back(name);
      got.filenames.push_back(f.filename);
      got.types.push_back(f.content_type);
      if (f.filename == "a.ipa") got.sizeA = f.content.size();
    }
    return Reply{200, R"({"data":{"id":"file_1"}})"};
  });
  auto c = newClient(fake.url(), "");
  auto r = c.doMultipartFiles("/api/files", "files", {dir + "/a.ipa", dir + "/b\"q.p12"},
                              {{"kind", "ipa"}, {"empty", ""}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"({"id":"file_1"})");
  std::lock_guard lk(mu);
  EXPECT_EQ(got.ctype.find("multipart/form-data; boundary="), 0u);
  // Both files travel under the same field name, one part for each.
  EXPECT_EQ(got.names, (std::vector<std::string>{"files", "files"}));
  EXPECT_EQ(got.sizeA, 200000u);
  EXPECT_EQ(got.types[0], "application/octet-stream");
  EXPECT_EQ(got.fields.count("kind"), 1u);
  EXPECT_EQ(got.fields["kind"], "ipa");
  // A field with an empty value is left out of the form altogether, not sent as an empty part.
  EXPECT_EQ(got.fields.count("empty"), 0u);
}

// The upload line is fed the file bytes as the transport takes them: rising,
// and ending at the files' whole size.
TEST_F(ClientTest, MultipartReportsProgressUpToTheFileSizes) {
  std::string dir = tmpDir("multipart_progress");
  std::ofstream(dir + "/a.ipa", std::ios::binary) << std::string(300000, 'A');
  std::ofstream(dir + "/b.p12", std::ios::binary) << "BBB";
  fake.on("POST /api/files", [](const httplib::Request&) { return Reply{200, R"({"data":{}})"}; });
  auto c = newClient(fake.url(), "");
  std::vector<std::pair<int64_t, int64_t>> seen;
  c.OnUploadProgress = [&](int64_t sent, int64_t total) { seen.emplace_back(sent, total); };
  ASSERT_TRUE(c.doMultipartFiles("/api/files", "files", {dir + "/a.ipa", dir + "/b.p12"}).ok());
  ASSERT_FALSE(seen.empty());
  // Strictly rising means that no amount is reported twice and the count never starts over at the
  // second file.
  for (size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i].first, seen[i - 1].first);
  // 300000 + 3 bytes of the two files. Boundaries and part headers are sent too but are not
  // counted, so sent ends exactly at total.
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{300003, 300003}));
}

// The first file exists and the second does not. The upload must notice this before it contacts
// the engine, or a form would be begun that cannot be completed.
TEST_F(ClientTest, MultipartMissingFileSendsNothing) {
  std::string dir = tmpDir("multipart_missing");
  std::ofstream(dir + "/a.ipa") << "A";
  auto c = newClient(fake.url(), "");
  auto r = c.doMultipartFiles("/api/files", "files", {dir + "/a.ipa", dir + "/nope.ipa"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("nope.ipa"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

// Uploads turn replies into errors much as Do does, with one difference pinned here: the plain
// text of an error reply keeps its surrounding blanks.
TEST_F(ClientTest, MultipartErrorReplies) {
  std::string dir = tmpDir("multipart_err");
  std::ofstream(dir + "/a.ipa") << "A";
  fake.reply("POST /conflict", 409, R"({"code":"CONFLICT","error":"","message":"exists"})");
  fake.reply("POST /text", 500, "  raw failure ");
  fake.reply("POST /ok-text", 200, "plain");
  auto c = newClient(fake.url(), "");
  auto r = c.doMultipartFiles("/conflict", "file", {dir + "/a.ipa"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isConflictErr(r.error()));
  EXPECT_EQ(r.error().message(), "exists");
  r = c.doMultipartFiles("/text", "file", {dir + "/a.ipa"});
  EXPECT_EQ(asAPIError(r.error())->Message, "  raw failure ");  // untrimmed here
  r = c.doMultipartFiles("/ok-text", "file", {dir + "/a.ipa"});
  EXPECT_EQ(r.error().message(), "HTTP 200: plain");
}

// App Store Connect's own status, code, wait and the outcome travel in the
// engine's error envelope (Retry-After also as a header) and reach the
// error the command classifies.
TEST_F(ClientTest, AppleStatusOfTheEnvelopeReachesTheError) {
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> headers;
    // 0 for appleStatus and -1 for retryAfter mean that the reply gave no usable value.
    int appleStatus, retryAfter;
    const char* appleCode;
    const char* outcome;
    // Follows apple_status where there is one: 429 gives 8 and 401 gives 11, although the HTTP
    // status is 502 in each case. Without it the 502 leads to 9.
    int exit;
  };
  // The wait is taken from the envelope first and the header second: 5 with header 30 gives 5, no
  // member with header 30 gives 30, and -3 with header "soon" gives -1 because neither can be
  // used.
  std::vector<Case> cases = {
      {"rate limited", R"({"code":"UPSTREAM_ERROR","error":"slow down","apple_status":429,"apple_code":"RATE_LIMIT_EXCEEDED","retry_after":12})",
       {}, 429, 12, "RATE_LIMIT_EXCEEDED", "", 8},
      {"wait from the header", R"({"code":"UPSTREAM_ERROR","error":"slow down","apple_status":429})",
       {{"Retry-After", "30"}}, 429, 30, "", "", 8},
      {"the envelope's wait wins", R"({"code":"UPSTREAM_ERROR","error":"x","apple_status":429,"retry_after":5})",
       {{"Retry-After", "30"}}, 429, 5, "", "", 8},
      {"bad key", R"({"code":"UNAUTHORIZED","error":"no","apple_status":401,"apple_code":"NOT_AUTHORIZED"})", {}, 401,
       -1, "NOT_AUTHORIZED", "", 11},
      {"outcome unknown", R"({"code":"UPSTREAM_ERROR","error":"lost","outcome":"unknown"})", {}, 0, -1, "", "unknown",
       9},
      {"a number as text is read, a wait below zero is not",
       R"({"code":"UPSTREAM_ERROR","error":"x","apple_status":"429","retry_after":-3})", {{"Retry-After", "soon"}},
       429, -1, "", "", 8},
      {"wrong shapes are ignored", R"({"code":"UPSTREAM_ERROR","error":"x","apple_status":{"v":1},"apple_code":7})",
       {}, 0, -1, "", "", 9},
  };
  auto c = newClient(fake.url(), "");
  for (const auto& tc : cases) {
    // The same route is set up anew for each case; the handler refers to tc, which lives until the
    // end of this round of the loop.
    fake.on("GET /apple", [&tc](const httplib::Request&) { return Reply{502, tc.body, tc.headers}; });
    auto r = c.Do("GET", "/apple");
    ASSERT_FALSE(r.ok()) << tc.name;
    auto api = asAPIError(r.error());
    ASSERT_TRUE(api) << tc.name;
    EXPECT_EQ(api->Status, 502) << tc.name;
    EXPECT_EQ(api->AppleStatus, tc.appleStatus) << tc.name;
    EXPECT_EQ(api->RetryAfter, tc.retryAfter) << tc.name;
    EXPECT_EQ(api->AppleCode, tc.appleCode) << tc.name;
    EXPECT_EQ(api->Outcome, tc.outcome) << tc.name;
    EXPECT_EQ(ExitCode(classifyRemote(r.error())), tc.exit) << tc.name;
  }
}

// An engine that reports its own work on the upload: one JSON line per
// event, the reply last. paced: the lines of one answer and the pause
// before each.
class EventEngine {
 public:
  struct Line {
    std::chrono::milliseconds pause;
    std::string text;
  };
  // Sets up the route, binds, and returns only once the server is running, so a test can send its
  // request right away. The handler notes the target for the test and then plays the lines in
  // order.
  explicit EventEngine(std::vector<Line> lines) : lines_(std::move(lines)) {
    srv_.Post("/api/files", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        target_ = req.target;
      }
      // A chunked reply has no length up front, so the client cannot know how much is coming and
      // has to read line by line.
      res.set_chunked_content_provider("application/x-ndjson", [this](size_t, httplib::DataSink& sink) {
        for (const auto& l : lines_) {
          std::this_thread::sleep_for(l.pause);
          // A failed write means that the client has gone, for instance after its idle limit;
          // returning false ends the reply instead of sleeping through the remaining lines.
          if (!sink.write(l.text.data(), l.text.size())) return false;
        }
        // Ends the chunked body properly. A script without a reply line therefore still makes a
        // complete HTTP reply, and the client has to notice by itself that the answer is absent.
        sink.done();
        return true;
      });
    });
    // Binding to a free port happens before the thread starts, so port_ is set before anything can
    // ask for url().
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~EventEngine() {
    // stop() makes the listening call return, and only then can the join finish. The join must
    // come before the members go, since the server thread uses them.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string target() {
    std::lock_guard lk(mu_);
    return target_;
  }

 private:
  std::vector<Line> lines_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string target_;
};

// The upload follows the engine's events: every event line reaches the
// callback, the reply line is the reply, and the upload lasts as long as
// lines keep coming, well past the idle limit; only a silence longer than
// the limit ends it, as a timeout (14) that names the setting.
TEST_F(ClientTest, UploadFollowsTheEnginesEventsAndEndsOnlyOnASilence) {
  std::string dir = tmpDir("multipart_events");
  std::ofstream(dir + "/a.ipa", std::ios::binary) << std::string(1000, 'A');
  using ms = std::chrono::milliseconds;
  const std::string pkg = R"({"event":"package","bundle_id":"com.x","build":"7","version":"1.0"})" "\n";
  const std::string beat = R"({"event":"heartbeat","stage":"upload"})" "\n";
  struct Case {
    const char* name;
    std::vector<EventEngine::Line> lines;
    int exit;            // 0: success
    const char* data;    // the reply's data on success
    // The reply line is not counted, as it never reaches the callback.
    size_t events;       // event lines seen
  };
  // One package line and 12 heartbeats make the 13 events expected below. With 100 ms before each
  // heartbeat and before the reply, the answer takes about 1300 ms, over three times the 400 ms
  // limit, while no single gap comes near it.
  std::vector<EventEngine::Line> longUpload = {{ms(0), pkg}};
  for (int i = 0; i < 12; ++i) longUpload.push_back({ms(100), beat});
  longUpload.push_back({ms(100), R"({"event":"reply","status":200,"reply":{"data":{"file":{"id":"F1"}}}})" "\n"});
  // Each script fails or succeeds for one reason. In the silent one the pause of 1500 ms exceeds
  // the limit of 400 ms, so the heartbeat after it is never seen and one event remains; the split
  // one proves that lines are put together across reads.
  std::vector<Case> cases = {
      {"lines keep it going for four idle limits", longUpload, 0, R"({"file":{"id":"F1"}})", 13},
      {"a refusal as the reply line",
       {{ms(0), pkg},
        {ms(0), R"({"event":"progress","stage":"upload","sent":10,"total":20})" "\n"},
        {ms(0), R"({"event":"reply","status":502,"reply":{"code":"UPSTREAM_ERROR","error":"dup","apple_status":409}})" "\n"}},
       4, "", 2},
      {"an answer split across writes",
       {{ms(0), pkg.substr(0, 10)}, {ms(20), pkg.substr(10)}, {ms(0), R"({"event":"reply","status":200,)"},
        {ms(20), R"("reply":{"data":{"ok":true}}})" "\n"}},
       0, R"({"ok":true})", 1},
      {"silence past the limit", {{ms(0), pkg}, {ms(1500), beat}}, 14, "", 1},
      {"cut off before the reply line", {{ms(0), pkg}, {ms(0), beat}}, 9, "", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EventEngine engine(tc.lines);
    auto c = newClient(engine.url(), "");
    c.UploadIdle = ms(400);
    size_t seen = 0;
    c.OnUploadEvent = [&](const json::Value& ev) {
      ++seen;
      EXPECT_NE(textOf(ev, "event"), "reply");
    };
    auto r = c.doMultipartFiles("/api/files", "file", {dir + "/a.ipa"});
    EXPECT_EQ(seen, tc.events);
    // The heartbeat interval asked for is a quarter of UploadIdle, 400 / 4 = 100 ms, so that
    // several beats fit into one limit and a single late one does not end the upload.
    EXPECT_NE(engine.target().find("progress=1&heartbeat_ms=100"), std::string::npos) << engine.target();
    if (tc.exit == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, tc.data);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ExitCode(classifyRemote(r.error())), tc.exit) << r.error().message();
    if (tc.exit == 14) {
      // Naming the variable tells the user which setting to raise.
      EXPECT_NE(r.error().message().find("VELLUMAR_UPLOAD_IDLE_TIMEOUT"), std::string::npos);
    }
  }
}

TEST_F(ClientTest, RefusedConnectionIsUpstreamError) {
  // A port that was just free: nothing listens there.
  int port = testing::freePort();
  auto c = newClient("http://127.0.0.1:" + std::to_string(port), "");
  auto r = c.Do("GET", "/api/health");
  ASSERT_FALSE(r.ok());
  // Goes on to the envelope the user sees: a refused connection counts as worth retrying and
  // suggests the command that starts the engine.
  auto env = BuildErrorEnvelope(classifyRemote(r.error()));
  EXPECT_EQ(env.Detail.ExitCode, 9);
  EXPECT_TRUE(env.Detail.Retryable);
  EXPECT_EQ(env.Detail.NextAction, "vellumar web --no-open");
}

// Pins the edge of the limit: exactly 1000 bytes pass and 1001 fail, with an error rather than the
// first 1000 bytes.
TEST_F(ClientTest, RepliesPastTheCapFailInsteadOfBeingCut) {
  fake.reply("GET /big", 200, std::string(1001, 'k'));
  fake.reply("GET /fits", 200, std::string(1000, 'k'));
  auto c = newClient(fake.url(), "");
  auto fits = c.getBody("/fits", 1000);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->size(), 1000u);
  auto big = c.getBody("/big", 1000);
  ASSERT_FALSE(big.ok()) << "a cut-off body must not pass for the whole one";
  EXPECT_NE(big.error().message().find("reply body exceeds 1000 bytes"), std::string::npos) << big.error().message();
  auto env = BuildErrorEnvelope(classifyRemote(big.error()));
  EXPECT_NE(env.Detail.ExitCode, 9) << "the engine was reached: not a network failure";
}

TEST_F(ClientTest, ProxyCarriesLoopbackOnlyWhenGiven) {
  // A second fake plays the proxy: whatever reaches it was sent through it.
  FakeEngine proxy;
  FakeEngine target;
  target.reply("GET /api/health", 200, R"({"data":2})");
  // Put back on leaving, also when an assertion below ends the test.
  testutil::EnvGuard env;
  // Both spellings are set because programs differ in which one they read. The no_proxy pair is
  // removed so that an exception listed there cannot be the reason the direct request avoids the
  // proxy.
  env.Set("http_proxy", proxy.url().c_str());
  env.Set("HTTP_PROXY", proxy.url().c_str());
  env.Set("no_proxy", nullptr);
  env.Set("NO_PROXY", nullptr);
  auto direct = newClient(target.url(), "").Do("GET", "/api/health");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "2");  // the environment's proxy is not used for loopback
  EXPECT_TRUE(proxy.requests().empty());
  (void)newClient(target.url(), proxy.url()).Do("GET", "/api/health");
  // Only where the request went matters, so its result was dropped. The target's count stays at
  // the 1 of the direct call, which shows that nothing went past the proxy.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 1u);
  // A proxy text that is no URL is ignored.
  auto ignored = newClient(target.url(), "::not a proxy::").Do("GET", "/api/health");
  EXPECT_TRUE(ignored.ok()) << ignored.error().message();
}

// Checks the helper that the proxy test relies on, for a variable that existed before and one that
// did not.
TEST(EnvGuard, RestoresSetAndRemovedVariables) {
  ::setenv("CLI_TEST_GUARD_KEEP", "old", 1);
  ::unsetenv("CLI_TEST_GUARD_NEW");
  {
    // The inner block ends the guard's life before the last checks, as its destructor does the
    // restoring.
    testutil::EnvGuard env;
    env.Set("CLI_TEST_GUARD_KEEP", nullptr);
    env.Set("CLI_TEST_GUARD_NEW", "x");
    env.Set("CLI_TEST_GUARD_NEW", "y");  // the first original is what comes back
    EXPECT_EQ(std::getenv("CLI_TEST_GUARD_KEEP"), nullptr);
    EXPECT_STREQ(std::getenv("CLI_TEST_GUARD_NEW"), "y");
  }
  EXPECT_STREQ(std::getenv("CLI_TEST_GUARD_KEEP"), "old");
  // This variable was not set at first, so restoring it means removing it, not leaving it empty.
  EXPECT_EQ(std::getenv("CLI_TEST_GUARD_NEW"), nullptr);
  ::unsetenv("CLI_TEST_GUARD_KEEP");
}

}  // namespace
}  // namespace vellumar::cli
