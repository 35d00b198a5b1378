/*
 * Runs the client's IPA upload against a fake App Store Connect and checks what the fake recorded:
 * the reservation, the file declaration, the chunk PUTs and the PATCH that commits with the file's
 * MD5. Fixture tests shape the fake first (chunk size, statuses, replies, headers), then call
 * UploadIPA, then read the requests. Hooks on the client record sleeps and log lines, so backoff
 * is checked without waiting it out. The last two tests call the request builder and the file-name
 * cleaner directly, with no server.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <mutex>

#include "apple/asc.h"
#include "base/encoding.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::apple {
namespace {

using namespace std::chrono_literals;
using fakes::FakeASC;
using fakes::FakeReply;
using fakes::RecordedRequest;

// Computed apart from the client, so the commit's hash is checked against a second calculation.
// Only the len bytes EVP_Digest reports are encoded: 16 for MD5, giving 32 hex digits.
std::string md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Fills the file from a fixed-seed xorshift, so each run has the same bytes, and a chunk sent from
// the wrong offset or stored out of order shows up in a comparison. The seed must not be zero:
// xorshift would then yield zeros forever.
std::string makeFile(const std::string& name, size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  std::string path = fakes::TestTempDir("upload") + "/" + name;
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class BuildUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    client = NewASC("KID", "ISS", fakes::GenerateECPKCS8());
    client.BaseURL = fake.BaseURL();
    // Returns at once but still reports the context's error, so a cancelled upload ends in its
    // backoff as it would in a real sleep. The lock is there because chunks are sent concurrently
    // and may back off at the same time.
    client.Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Error {
      std::lock_guard lk(mu);
      waits.push_back(d);
      return ctx.Err();
    };
    client.Logf = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
  }
  std::vector<RecordedRequest> chunks() { return fake.Requests("PUT", "/upload/*"); }

  // Declared before the client, so it is destroyed after it.
  FakeASC fake;
  ASC client;
  // Guards waits and logs while an upload runs; the tests read both without it once UploadIPA has
  // returned. A copy of client keeps the same hooks, so its waits land here too.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> logs;
  base::Context ctx = base::Context::Background();
};

TEST_F(BuildUpload, SixtyFourMiBInSevenOperations) {
  const int64_t size = 64 << 20;
  // Rounded up so that seven ranges cover the file: 67108870 / 7 gives 9586981, six chunks of that
  // size and a last one of 9586978. Rounding down would leave a remainder for an eighth.
  const int64_t chunk = (size + 6) / 7;
  std::string path = makeFile("file_3f2a9c_My Game 1.2.ipa", static_cast<size_t>(size));
  std::string data = readAll(path);
  fake.EnableBuildUploads(chunk);
  // No UploadConcurrency is set in this test, so the peak of 4 checked below is the client's
  // default; seven chunks are enough not to be the limit themselves.
  fake.GateChunks(4, 20s);

  std::vector<std::pair<int64_t, int64_t>> progress;
  // The padded version and build number must arrive trimmed, and "ios" as "IOS". The callback
  // appends without a lock, which relies on the client never running two progress calls at once.
  auto id = client.UploadIPA(ctx, "APP1", " 1.2 ", " 42 ", "ios", path, [&](int64_t sent, int64_t total) {
    progress.emplace_back(sent, total);
  });
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "upl-1") << "the build upload id, not the file id";

  // Reservation and declaration bodies.
  auto res = fake.Requests("POST", "/v1/buildUploads");
  ASSERT_EQ(res.size(), 1u);
  // Bodies are compared as whole strings, so key order and spacing count as well as the values.
  EXPECT_EQ(res[0].body,
            R"({"data":{"attributes":{"cfBundleShortVersionString":"1.2","cfBundleVersion":"42","platform":"IOS"},)"
            R"("relationships":{"app":{"data":{"id":"APP1","type":"apps"}}},"type":"buildUploads"}})");
  auto decl = fake.Requests("POST", "/v1/buildUploadFiles");
  ASSERT_EQ(decl.size(), 1u);
  EXPECT_EQ(decl[0].body, R"({"data":{"attributes":{"assetType":"ASSET","fileName":"My_Game_1.2.ipa","fileSize":67108864,)"
                          R"("uti":"com.apple.ipa"},"relationships":{"buildUpload":{"data":{"id":"upl-1",)"
                          R"("type":"buildUploads"}}},"type":"buildUploadFiles"}})");

  // Chunks: W in flight at most, bytes intact, no API token.
  EXPECT_EQ(fake.MaxInFlight(), 4);
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 7u);
  for (const auto& c : sent) {
    EXPECT_FALSE(c.HasHeader("Authorization"));
    EXPECT_EQ(c.Header("Content-Type"), "application/octet-stream");
  }
  // Compared as a bool so that a mismatch does not print two 64 MiB strings.
  EXPECT_EQ(fake.Uploaded("file-1") == data, true);

  // Progress: one call per chunk, increments summing to the size.
  ASSERT_EQ(progress.size(), 7u);
  // The largest value is taken, not the last, so the test does not depend on the order in which
  // chunks report.
  int64_t maxSeen = 0;
  for (const auto& [s, total] : progress) {
    EXPECT_EQ(total, size);
    maxSeen = std::max(maxSeen, s);
  }
  EXPECT_EQ(maxSeen, size);

  // Commit.
  auto commit = fake.Requests("PATCH", "/v1/buildUploadFiles/file-1");
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].body, R"({"data":{"attributes":{"sourceFileChecksums":{"file":{"algorithm":"MD5","hash":")" +
                                md5Hex(data) + R"("}},"uploaded":true},"id":"file-1","type":"buildUploadFiles"}})");
  EXPECT_FALSE(commit[0].Header("Authorization").empty());

  // The first three lines and the last have fixed places; those between are only counted, as
  // chunks finish in no set order.
  ASSERT_GE(logs.size(), 10u);
  EXPECT_EQ(logs.front().rfind("准备上传 IPA 到 App Store Connect: file=My_Game_1.2.ipa size=67108864 md5=", 0), 0u);
  EXPECT_EQ(logs[1], "步骤 1/4: POST /v1/buildUploads 成功 -> upload_id=upl-1");
  EXPECT_EQ(logs[2], "步骤 2/4: POST /v1/buildUploadFiles 成功 -> file_id=file-1, 分片数=7");
  EXPECT_EQ(logs.back(), "步骤 4/4: PATCH /v1/buildUploadFiles/file-1 (MD5=" + md5Hex(data) + ") 提交成功");
  EXPECT_TRUE(waits.empty());
}

TEST_F(BuildUpload, ConcurrencyNeverExceedsOperationsOrSetting) {
  std::string path = makeFile("a.ipa", 3000);
  fake.EnableBuildUploads(1000);
  fake.GateChunks(3, 5s);
  // A copy, so the setting does not alter the fixture's client. With 3 chunks and a setting of 8,
  // the peak must be the smaller number, 3.
  ASC c = client;
  c.UploadConcurrency = 8;
  ASSERT_TRUE(c.UploadIPA(ctx, "A", "1", "1", "", path).ok());
  EXPECT_EQ(fake.MaxInFlight(), 3);
}

TEST_F(BuildUpload, ServerErrorsAreRetriedWithBackoff) {
  std::string path = makeFile("a.ipa", 7000);
  fake.EnableBuildUploads(1000);
  // The index counts from 1, matching "chunk 1/7" in the error, and 0 lets a chunk succeed.
  fake.ChunkStatus = [](int index, int) { return index == 1 ? 503 : 0; };
  auto r = client.UploadIPA(ctx, "A", "1", "1", "ios", path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(asc upload chunk 1/7: HTTP 503: {"errors":[{"detail":"injected"}]})");
  EXPECT_TRUE(IsASCStatus(r.error(), 503));
  EXPECT_EQ(fake.Attempts(1), 3);
  // Three attempts have two waits between them, doubling from 1s; none follows the last failure.
  // Only chunk 1 fails, so the order of the list is fixed.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(fake.Count("PATCH", "/v1/buildUploadFiles/*"), 0u);
}

TEST_F(BuildUpload, TooManyRequestsThenSuccess) {
  std::string path = makeFile("a.ipa", 2000);
  fake.EnableBuildUploads(1000);
  // Unlike the index, the attempt counts from 0: chunk 2 is refused once, then accepted after a
  // single 1s wait, leaving the other retries unused.
  fake.ChunkStatus = [](int index, int attempt) { return index == 2 && attempt == 0 ? 429 : 0; };
  ASC c = client;
  c.UploadRetries = 5;
  ASSERT_TRUE(c.UploadIPA(ctx, "A", "1", "1", "ios", path).ok());
  EXPECT_EQ(fake.Attempts(2), 2);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s}));
}

TEST_F(BuildUpload, ClientErrorStopsTheOthersAndSkipsTheCommit) {
  std::string path = makeFile("a.ipa", 7000);
  fake.EnableBuildUploads(1000);
  // Longer than the error may quote: the message below keeps the first 2048 characters.
  fake.ChunkErrorBody = std::string(5000, 'x') + "   ";
  // Chunk 1 is refused once the others are in flight and held.
  fake.ChunkStatus = [this](int index, int) {
    // -1 holds the chunk open. Chunk 1 waits until three others are held, filling the four default
    // slots, so its 403 arrives while chunks 5 to 7 have not started. The 10s bound turns a lower
    // concurrency into a failed check, not a hang.
    if (index != 1) return -1;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (fake.HeldNow() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return 403;
  };
  auto r = client.UploadIPA(ctx, "A", "1", "1", "ios", path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "asc upload chunk 1/7: HTTP 403: " + std::string(2048, 'x'));
  // A 403 is final: one attempt and no backoff, unlike the 503 and 429 above.
  EXPECT_EQ(fake.Attempts(1), 1);
  EXPECT_EQ(fake.ChunksAccepted(), 0) << "the held chunks were cut off, not waited for";
  EXPECT_EQ(chunks().size(), 4u) << "no chunk starts after the failure";
  EXPECT_EQ(fake.Count("PATCH", "/v1/buildUploadFiles/*"), 0u);
  EXPECT_TRUE(waits.empty());
  fake.ReleaseHeld();
}

TEST_F(BuildUpload, CallerCancellationStopsEverything) {
  std::string path = makeFile("a.ipa", 4000);
  fake.EnableBuildUploads(1000);
  // Every chunk is held, so the upload cannot finish by itself and has to return through the
  // cancellation.
  fake.ChunkStatus = [](int, int) { return -1; };
  base::Context cctx = ctx.WithCancel();
  std::thread t([&] {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (fake.HeldNow() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    cctx.Cancel();
  });
  auto r = client.UploadIPA(cctx, "A", "1", "1", "ios", path);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the process.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  EXPECT_EQ(fake.Count("PATCH", "/v1/buildUploadFiles/*"), 0u);
  fake.ReleaseHeld();
}

// In the first case two ranges are valid and the third ends at 20 + 11 = 31, past 30, yet no chunk
// is sent: all ranges are checked before the first PUT. In the last case offset plus length would
// overflow int64, so the reported end stays at the maximum.
TEST_F(BuildUpload, OutOfRangeOperationsSendNothing) {
  std::string path = makeFile("a.ipa", 30);
  struct Case {
    std::string ops, want;
  } cases[] = {
      {R"([{"url":"U/1","offset":0,"length":10},{"url":"U/2","offset":10,"length":10},{"url":"U/3","offset":20,"length":11}])",
       "asc: build upload operation 3/3 out of range [20:31] (size=30)"},
      {R"([{"url":"U/1","offset":-1,"length":10}])", "asc: build upload operation 1/1 out of range [-1:9] (size=30)"},
      {R"([{"url":"U/1","offset":0,"length":-5}])", "asc: build upload operation 1/1 out of range [0:-5] (size=30)"},
      {R"([{"url":"U/1","offset":9223372036854775807,"length":10}])",
       "asc: build upload operation 1/1 out of range [9223372036854775807:9223372036854775807] (size=30)"},
  };
  fake.EnableBuildUploads(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    std::string ops = c.ops;
    // Points the placeholder at the fake, so "U/1" becomes its /upload/f/1, a path chunks()
    // matches; a PUT sent by mistake would be counted. The loop ends because the replacement does
    // not contain the placeholder.
    for (size_t p; (p = ops.find("\"U/")) != std::string::npos;) ops.replace(p, 3, "\"" + fake.BaseURL() + "/upload/f/");
    // ops is captured by value because the handler outlives this statement.
    fake.On("POST", "/v1/buildUploadFiles", [ops](const RecordedRequest&) {
      return FakeReply::JSON(201, R"({"data":{"id":"f","attributes":{"uploadOperations":)" + ops + "}}}");
    });
    auto r = client.UploadIPA(ctx, "A", "1", "1", "ios", path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(chunks().size(), 0u);
    EXPECT_EQ(fake.Count("PATCH", "/v1/buildUploadFiles/*"), 0u);
  }
}

TEST_F(BuildUpload, ReplyShapeFailures) {
  std::string path = makeFile("a.ipa", 30);
  struct Case {
    std::string reserve, declare, want;
    // How many file declarations may be sent: 0 when the reservation's reply is unusable, since
    // the upload must stop there.
    size_t declarations;
  } cases[] = {
      {R"({"data":{"attributes":{}}})", "", "asc: buildUploads response missing id", 0},
      {R"({"data":{"id":"u"}})", R"({"data":{"attributes":{"uploadOperations":[]}}})",
       "asc: buildUploadFiles response missing id", 1},
      {R"({"data":{"id":"u"}})", R"({"data":{"id":"f","attributes":{}}})",
       "asc: buildUploadFiles response missing uploadOperations", 1},
      {"not json", "", "asc POST /v1/buildUploads: decode reply: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Requests from the case before would otherwise add to the declaration count.
    fake.ClearRequests();
    fake.Script("POST", "/v1/buildUploads", {FakeReply::JSON(201, c.reserve)});
    fake.Script("POST", "/v1/buildUploadFiles", {FakeReply::JSON(201, c.declare)});
    auto r = client.UploadIPA(ctx, "A", "1", "1", "ios", path);
    ASSERT_FALSE(r.ok());
    // Only the start is compared, as the decode error goes on with the parser's own text.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(fake.Count("POST", "/v1/buildUploadFiles"), c.declarations);
  }
  std::string empty = makeFile("empty.ipa", 0);
  auto e = client.UploadIPA(ctx, "A", "1", "1", "ios", empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "asc: ipa file is empty");
  EXPECT_FALSE(client.UploadIPA(ctx, "A", "1", "1", "ios", empty + ".missing").ok());
}

TEST_F(BuildUpload, OperationMethodHeadersAndHost) {
  std::string path = makeFile("Tool.PKG", 1500);
  // The method must be trimmed and upper-cased. Header names are trimmed and matched without
  // regard to case, the later of two equal names wins, and a blank name must not break the
  // request.
  fake.OperationMethod = " put ";
  fake.OperationHeaders = {{"content-type", "application/octet-stream"},
                           {" HOST ", "uploads.example:443"},
                           {"", "skipped"},
                           {"x-amz-meta", "first"},
                           {"X-Amz-Meta", "second"}};
  fake.EnableBuildUploads(1000);
  auto r = client.UploadIPA(ctx, "A", "1", "1", "macos", path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.method, "PUT");
    EXPECT_EQ(c.Header("Host"), "uploads.example:443");
    EXPECT_EQ(c.Header("X-Amz-Meta"), "second");
    EXPECT_FALSE(c.HasHeader("Authorization"));
  }
  auto decl = fake.Requests("POST", "/v1/buildUploadFiles");
  ASSERT_EQ(decl.size(), 1u);
  EXPECT_NE(decl[0].body.find(R"("fileName":"Tool.pkg")"), std::string::npos);
  EXPECT_NE(decl[0].body.find(R"("uti":"com.apple.pkg")"), std::string::npos);
  EXPECT_NE(fake.Requests("POST", "/v1/buildUploads")[0].body.find(R"("platform":"MAC_OS")"), std::string::npos);
}

// The service's own framing headers must not reach the chunk request: a
// Content-Length shorter than the range sent a short chunk that the upload
// then reported as success.
TEST_F(BuildUpload, OperationFramingHeadersAreDropped) {
  std::string path = makeFile("a.ipa", 3000);
  std::string data = readAll(path);
  fake.OperationHeaders = {{"Content-Type", "application/octet-stream"},
                           {"content-length", "10"},
                           {" Transfer-Encoding ", "chunked"}};
  fake.EnableBuildUploads(1000);
  auto r = client.UploadIPA(ctx, "A", "1", "1", "ios", path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& c : sent) {
    // The length is that of the range, 3000 bytes in three chunks of 1000, not the 10 the service
    // supplied.
    EXPECT_EQ(c.Header("Content-Length"), "1000");
    EXPECT_FALSE(c.HasHeader("Transfer-Encoding"));
    EXPECT_EQ(c.bodySize, 1000);
  }
  EXPECT_TRUE(fake.Uploaded("file-1") == data);
}

TEST_F(BuildUpload, RedirectedChunkFailsTheUpload) {
  std::string path = makeFile("a.ipa", 2000);
  fake.EnableBuildUploads(1000);
  fake.ChunkStatus = [](int index, int) { return index == 2 ? 307 : 0; };
  auto r = client.UploadIPA(ctx, "A", "1", "1", "ios", path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsASCStatus(r.error(), 307)) << r.error().message();
  // The redirect is neither followed nor retried; it counts as a final failure.
  EXPECT_EQ(fake.Attempts(2), 1);
  EXPECT_EQ(fake.Count("PATCH", "/v1/buildUploadFiles/*"), 0u);
}

TEST(BuildUploadRequest, AppliesTheOperation) {
  uploadOperation op;
  op.Method = "";
  op.URL = "https://upload.example/x?sig=1";
  op.Offset = 5;
  op.Length = 7;
  op.RequestHeaders = {{"content-md5", "abc"}, {"host", "h.example"}, {"Content-Length", "3"},
                       {"transfer-encoding", "chunked"}};
  // An empty method falls back to PUT. The body is described by descriptor, offset and length, so
  // 3 is just a number carried through and no file has to be open.
  auto req = buildUploadRequest(op, 3);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.url, op.URL);
  EXPECT_EQ(req.headers.Get("Content-Md5"), "abc");
  EXPECT_EQ(req.headers.Get("Host"), "h.example");
  EXPECT_FALSE(req.headers.Has("Content-Length"));
  EXPECT_FALSE(req.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(req.body.offset, 5);
  EXPECT_EQ(req.body.length, 7);
  EXPECT_EQ(req.body.fd, 3);
}

// The first row loses its directory and its "file_3f2a9c_" prefix, and its spaces become
// underscores. "file_abc_" keeps its prefix, as nothing would remain after it, and loses only the
// trailing underscore. A name with no usable characters becomes "app", and an extension other than
// pkg ends as ipa.
TEST(SanitizeBuildUploadFileName, Table) {
  struct Case {
    std::string in, name, uti;
  } cases[] = {
      {R"(C:\data\files\file_3f2a9c_My Game 1.2.ipa)", "My_Game_1.2.ipa", "com.apple.ipa"},
      {"/x/Tool.PKG", "Tool.pkg", "com.apple.pkg"},
      {"/x/\xe6\xb8\xb8\xe6\x88\x8f.ipa", "app.ipa", "com.apple.ipa"},
      {"archive.zip", "archive.ipa", "com.apple.ipa"},
      {"file_abc_", "file_abc.ipa", "com.apple.ipa"},
      {"__.hidden.ipa", "hidden.ipa", "com.apple.ipa"},
      {"noext", "noext.ipa", "com.apple.ipa"},
      {"C:app.pkg", "app.pkg", "com.apple.pkg"},
  };
  for (const auto& c : cases) {
    auto [name, uti] = sanitizeBuildUploadFileName(c.in);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(uti, c.uti) << c.in;
  }
}

}  // namespace
}  // namespace vellumar::apple
