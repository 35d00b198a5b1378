#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "testutil/temp_dir.h"

namespace vellumar::base {
namespace {

using namespace std::chrono_literals;

const Error ErrSentinelForTest = Error::Sentinel("sentinel");

TEST(ErrorTest, IsSeesThroughWrapping) {
  Error inner = Wrapf("read state: {}", ErrSentinelForTest);
  Error outer = Wrapf("open store: {}", inner);
  EXPECT_EQ(outer.message(), "open store: read state: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinelForTest));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinelForTest));  // same text, other identity
  EXPECT_FALSE(Is(Errorf("{}", ErrSentinelForTest.message()), ErrSentinelForTest));
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

TEST(ErrorTest, PayloadSurvivesWrappingAndKeepsIdentity) {
  Error carried = Error::WithPayload("needs code", ErrSentinelForTest, std::string("session-1"));
  Error outer = Wrapf("sign in: {}", carried);
  EXPECT_EQ(outer.message(), "sign in: needs code");
  EXPECT_TRUE(Is(outer, ErrSentinelForTest));
  ASSERT_NE(outer.Payload<std::string>(), nullptr);
  EXPECT_EQ(*outer.Payload<std::string>(), "session-1");
  EXPECT_EQ(outer.Payload<int>(), nullptr);  // other type
  EXPECT_EQ(Error::New("plain").Payload<std::string>(), nullptr);
  EXPECT_EQ(Error().Payload<std::string>(), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Errorf("odd: {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

Error checkEven(int v) {
  TRY(half(v));
  return {};
}

TEST(ResultTest, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd: 3");
  EXPECT_TRUE(checkEven(2).ok());
  EXPECT_EQ(checkEven(3).message(), "odd: 3");
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context mid = root.WithCancel();
  Context leaf = mid.WithTimeout(1h);
  mid.Cancel();
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  Context late = mid.WithCancel();  // made after the cancel
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineEndsSleepAndIsInherited) {
  Context c = Context::Background().WithTimeout(20ms);
  Context child = c.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *c.Deadline());
  Error e = child.Sleep(1h);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancelWakesSleeperAndRunsCallbacks) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto reg = c.OnCancel([&] { calls++; });
  std::thread t([&] { EXPECT_TRUE(Is(c.Sleep(1h), ErrCanceled)); });
  c.Cancel();
  c.Cancel();
  t.join();
  EXPECT_EQ(calls.load(), 1);
  auto late = c.OnCancel([&] { calls++; });  // already cancelled: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(StringsTest, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(TrimSpace("\xE2\x80\x83\xE2\x80\xA8"), "");
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");  // invalid bytes are not space
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), " b ");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
}

TEST(StringsTest, QuoteMatchesPercentQ) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(StringsTest, SplitJoinFields) {
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(EqualFold("Bundle_ID", "bundle_id"));
  EXPECT_FALSE(EqualFold("bundle_id", "bundle_ids"));
}

TEST(EncodingTest, Base64StandardIsStrictButSkipsNewlines) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(*Base64Decode("Zg=="), "f");
  EXPECT_EQ(*Base64Decode(""), "");
  for (const char* bad : {"Zg", "Zg=", "Zm9v=", "Zm 9v", "Zm9v\t", "Z===", "Zh==", "Zg==Zg==", "Zm-_"}) {
    SCOPED_TRACE(bad);
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) { EXPECT_NE(r.error().message().find("illegal base64 data"), std::string::npos); }
  }
}

TEST(EncodingTest, Base64URLUnpadded) {
  std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Base64URLEncode(bytes), "-__-");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(*Base64URLDecode("Zg"), "f");
  EXPECT_EQ(*Base64URLDecode("-__-"), bytes);
  EXPECT_FALSE(Base64URLDecode("Zg==").ok());
  EXPECT_FALSE(Base64URLDecode("Z").ok());
  EXPECT_FALSE(Base64URLDecode("ab+/").ok());
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexEncodeUpper("\x01\xab"), "01AB");
  EXPECT_EQ(*HexDecode("01aB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(URLTest, Escaping) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"a b", "a%20b", "a+b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"x=1&y", "x=1&y", "x%3D1%26y"},
      {"~._-", "~._-", "~._-"},
      {"\xE4\xB8\xAD", "%E4%B8%AD", "%E4%B8%AD"},
      {"100%", "100%25", "100%25"},
      {"a+b", "a+b", "a%2Bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
  EXPECT_EQ(QueryUnescape("%zz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_FALSE(PathUnescape("abc%4").ok());
  EXPECT_FALSE(PathUnescape("%").ok());
}

TEST(URLTest, QueryEncodesSorted) {
  Query q;
  q.Add("limit", "200");
  q.Add("filter[bundleId]", "com.a b");
  q.Add("fields", "x");
  q.Add("fields", "y");
  EXPECT_EQ(q.Encode(), "fields=x&fields=y&filter%5BbundleId%5D=com.a+b&limit=200");
  auto p = Query::Parse("a=1&b=x+y&a=2&c");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Get("b"), "x y");
  EXPECT_EQ(p->Values("a")->size(), 2u);
  EXPECT_TRUE(p->Has("c"));
  EXPECT_FALSE(Query::Parse("a=%G1").ok());
}

bool failingSource(void*, size_t) { return false; }

TEST(UUIDTest, FormatAndFailingSource) {
  auto u = NewUUID();
  ASSERT_TRUE(u.ok());
  ASSERT_EQ(u->size(), 36u);
  EXPECT_EQ((*u)[14], '4');
  EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
  EXPECT_NE(*u, *NewUUID());
  auto id = NewLocalID("cert");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 13u);
  EXPECT_EQ(id->substr(0, 5), "cert_");

  testing_hooks::SetRandomSource(&failingSource);
  auto bad = NewUUID();
  auto badID = NewLocalID("x");
  testing_hooks::SetRandomSource(nullptr);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(badID.ok());
}

TEST(EnvTest, CompatOrderAndTrimming) {
  ::setenv("VELLUMAR_ZZ_TEST", "   ", 1);
  ::setenv("BRINDLECART_ZZ_TEST", " old ", 1);
  EXPECT_EQ(getenvCompat("ZZ_TEST"), "old");
  EXPECT_EQ(getenvCompatRaw("ZZ_TEST"), "   ");
  EXPECT_EQ(getenvCompatUntrimmed("ZZ_TEST"), " old ");
  ::setenv("VELLUMAR_ZZ_TEST", " new", 1);
  EXPECT_EQ(getenvCompat("ZZ_TEST"), "new");
  EXPECT_EQ(getenvCompatUntrimmed("ZZ_TEST"), " new");
  ::unsetenv("VELLUMAR_ZZ_TEST");
  ::unsetenv("BRINDLECART_ZZ_TEST");
  EXPECT_EQ(getenvCompat("ZZ_TEST"), "");
}

std::string tempDir() { return testutil::NewTestDir("base"); }

TEST(FileTest, AtomicWriteReplacesWithMode) {
  std::string dir = tempDir();
  std::string path = dir + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0600, path + ".tmp"));
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0600, path + ".tmp"));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(WriteFileAtomic(dir + "/other", "x", 0644));
  ASSERT_EQ(::stat((dir + "/other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(ReadFile(path, 2).ok());
  auto missing = ReadFile(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(MkdirAll(dir + "/a/b/c", 0700));
  EXPECT_TRUE(IsDir(dir + "/a/b/c"));
  EXPECT_FALSE(RemoveAll(dir));
  EXPECT_FALSE(FileExists(dir));
}

TEST(FileTest, AtomicWriteFailureLeavesOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  std::string dir = tempDir();
  std::string path = dir + "/f";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
  ::chmod(dir.c_str(), 0500);
  Error e = WriteFileAtomic(path, "new", 0600);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(static_cast<bool>(e));
  EXPECT_EQ(*ReadFile(path), "old");
  RemoveAll(dir);
}

TEST(PathTest, Parts) {
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("a/b/c/"), "c");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
}

TEST(WorkerGroupTest, BoundsConcurrency) {
  WorkerGroup g(3);
  std::atomic<int> inFlight{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    g.Go([&](const Context&) {
      int now = ++inFlight;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      std::this_thread::sleep_for(2ms);
      --inFlight;
      ++done;
      return Error();
    });
  }
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 3);
}

TEST(WorkerGroupTest, CancelOnFirstError) {
  WorkerGroup g(2, Context::Background(), true);
  std::atomic<int> started{0};
  std::atomic<bool> sawCancel{false};
  g.Go([&](const Context& ctx) {
    ++started;
    Error e = ctx.Sleep(10s);
    sawCancel = Is(e, ErrCanceled);
    return e;
  });
  g.Go([&](const Context&) {
    ++started;
    return Error::New("boom");
  });
  // The failure above cancels the group: tasks offered afterwards never run.
  while (!g.context().Done()) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) g.Go([&](const Context&) { ++started; return Error(); });
  Error e = g.Wait();
  EXPECT_EQ(e.message(), "boom");
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(started.load(), 2);
}

TEST(WorkerGroupTest, WithoutCancelEveryTaskFinishes) {
  WorkerGroup g(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    g.Go([&, i](const Context& ctx) {
      ++done;
      return i == 0 ? Error::New("first") : Error();
    });
  }
  EXPECT_EQ(g.Wait().message(), "first");
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace vellumar::base
